// One wrapper per native command. Each hands its arguments over as they are and returns the
// invocation's promise: it rejects with the command's error text.
import { invoke, type RawBody } from "../framework";
import type {
  EncodedImage,
  LoadedCapture,
  OverlayInfo,
  PreviewPlace,
  RecordingInfo,
  Rect,
  Settings,
  TrackKey,
  TrackRect,
  UpdateStatus,
} from "./types";

export const backendCommands = {
  updateStatus: () => invoke<UpdateStatus>("update_status"),
  /** A check that fails still resolves, with phase "error"; only a refusal rejects. */
  checkForUpdates: () => invoke<UpdateStatus>("check_for_updates"),
  /** A successful install ends the program, so this never resolves then. */
  installUpdate: () => invoke<null>("install_update"),

  overlayInfo: (index: number) => invoke<OverlayInfo>("overlay_info", { index }),
  overlayReady: (index: number, session: number) => invoke<null>("overlay_ready", { index, session }),
  overlayInputTaken: (index: number, session: number) =>
    invoke<null>("overlay_input_taken", { index, session }),
  windowAtPoint: (x: number, y: number) => invoke<Rect | null>("window_at_point", { x, y }),
  /** Resolves with the new capture id. */
  finishCapture: (rect: Rect, openEditor: boolean) =>
    invoke<string>("finish_capture", { rect, openEditor }),
  cancelCapture: () => invoke<null>("cancel_capture"),
  // The image travels as the request body: a JSON array of numbers would be several times larger.
  copyImage: (png: RawBody) => invoke<EncodedImage>("copy_image", png),
  saveImageDialog: (png: RawBody) => invoke<null>("save_image_dialog", png),

  storeWriteDoc: (id: string, json: string) => invoke<null>("store_write_doc", { id, json }),
  storeLoad: (id: string) => invoke<LoadedCapture>("store_load", { id }),
  storeListRecent: () => invoke("store_list_recent"),
  settingsGet: () => invoke<Settings>("settings_get"),
  settingsSet: (settings: Settings) => invoke<null>("settings_set", { settings }),
  openSettings: () => invoke<null>("open_settings"),

  startRecording: (rect: Rect) => invoke("start_recording", { rect }),
  recordingInfo: (id: string) => invoke<RecordingInfo>("recording_info", { id }),
  recordingCopy: (id: string) => invoke<null>("recording_copy", { id }),
  recordingReveal: (id: string) => invoke<null>("recording_reveal", { id }),
  /** Answers before the dialog opens; the save's outcome comes as a notification. */
  recordingSaveAs: (id: string) => invoke<null>("recording_save_as", { id }),
  /** Resolves once the drag is over: true when the file was dropped. */
  recordingDrag: (id: string) => invoke<boolean>("recording_drag", { id }),

  openVideoEditor: (id: string) => invoke<null>("open_video_editor", { id }),
  videoOpen: (id: string) => invoke("video_open", { id }),
  videoSaveEdit: (id: string, json: string) => invoke("video_save_edit", { id, json }),
  videoTrack: (
    id: string,
    key: TrackKey,
    anchorMs: number,
    startMs: number,
    endMs: number,
    rect: TrackRect,
    object = false,
  ) => invoke("video_track", { id, key, anchorMs, startMs, endMs, rect, object }),
  videoTrackCancel: (key: TrackKey) => invoke("video_track_cancel", { key }),
  /** Resolves with the export handle. */
  videoExportBegin: (id: string) => invoke<number>("video_export_begin", { id }),
  /** `message`: the 40-byte header followed by the RGBA pixels. */
  videoExportFrame: (message: RawBody) => invoke<null>("video_export_frame", message),
  videoExportFinish: (handle: number) => invoke<RecordingInfo>("video_export_finish", { handle }),
  videoExportCancel: (handle: number) => invoke<null>("video_export_cancel", { handle }),

  /** The picture painted natively over the editor while the video plays; `place` in page pixels and device pixels. */
  previewPlay: (id: string, atMs: number, rate: number, place: PreviewPlace) =>
    invoke<null>("preview_play", { id, atMs, rate, ...place }),
  previewRate: (atMs: number, rate: number) => invoke<null>("preview_rate", { atMs, rate }),
  previewPlace: (place: PreviewPlace) => invoke<null>("preview_place", { ...place }),
  /** An export frame message whose handle is the picture's width × 65536 + its height. */
  previewOverlay: (message: RawBody) => invoke<null>("preview_overlay", message),
  /** The source time of the frame on the screen; null before the first. */
  previewStop: () => invoke<{ atMs: number | null }>("preview_stop"),
  previewHide: () => invoke<null>("preview_hide"),
} as const;
