// Records the page exchanges with the native side, in the JSON form it sends them.

/** Desktop physical pixels. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where the video editor's native picture goes: its top-left corner in page pixels, its size in device pixels. */
export interface PreviewPlace {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface OverlayInfo {
  session: number;
  index: number;
  count: number;
  x: number;
  y: number;
  width: number;
  height: number;
  /** null when the monitor's scale is not finite */
  scale: number | null;
  mode: "copy" | "edit" | "record";
  virtualRect: Rect;
  /** false where the desktop lists no windows, so a click picks none */
  windowPicks?: boolean;
}

/** What `copy_image` put on the clipboard. */
export interface EncodedImage {
  encoding: "png" | "jpeg";
  bytes: number;
  width: number;
  height: number;
  resized: boolean;
}

export interface LoadedCapture {
  id: string;
  pngPath: string;
  /** The capture document's text, unchanged. */
  json: string;
}

export interface Settings {
  hotkeys: { copy: string; edit: string; record: string };
  palette: string[];
  defaultColorIndex: number;
  defaultWidth: number;
  returnToSelect: boolean;
  retention: { days: number; maxEntries: number };
  autostart: boolean;
  checkForUpdates: boolean;
  theme: string;
  recordKeystrokes: boolean;
  imageExport: {
    format: "auto" | "png" | "jpeg" | "webp";
    maxBytes: number;
    quality: number;
    maxDimension: number;
  };
}

/** Names one tracking job; built by the video editor, passed through unchanged. */
export type TrackKey = string;

/** Fractional pixels of the recording. */
export interface TrackRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A finished recording's info file, as `recording_info` answers it. */
export interface RecordingInfo {
  id: string;
  /** The video (".mp4"). */
  path: string;
  /** The poster (".png"), whether or not it exists. */
  posterPath: string;
  width: number;
  height: number;
  durationMs: number;
  /** The video file's size when the recording ended. */
  bytes: number;
  /** The master and the input events are both there, so the video editor can open it. */
  editable: boolean;
}

export type UpdatePhase =
  | "idle"
  | "checking"
  | "available"
  | "current"
  | "error"
  | "downloading"
  | "verifying"
  | "installing";

/** What the user is shown of the update machinery; every key is always present. */
export interface UpdateStatus {
  phase: UpdatePhase;
  currentVersion: string;
  availableVersion: string | null;
  notes: string | null;
  /** Installer bytes received by the current or last download. */
  downloaded: number;
  /** The length the download announced; null when it announced none. */
  total: number | null;
  error: string | null;
  /** RFC 3339 with the offset +00:00. */
  lastChecked: string | null;
}
