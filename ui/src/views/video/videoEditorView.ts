// The video editor view's rules that need no page: which keys drive the player, the trims at the
// playhead, how the master's address is loaded, and the texts the view shows.
import type { DocOp } from "../../shared/editor/annotationModel";
import type { KeyPress, ShortcutRow } from "../../shared/editor/shortcuts";
import { formatTime } from "./timeWarp";

/** A trim at the playhead keeps at least this much of the recording. */
export const MIN_TRIM_MS = 100;

const recordingRow = (keys: string, label: string): ShortcutRow => ({ keys, action: "", label, group: "Recording" });

/** Shown above the editor's own rows in the shortcuts sheet. */
export const VIDEO_SHORTCUT_ROWS: readonly ShortcutRow[] = [
  recordingRow("space", "Play / pause (also K)"),
  recordingRow("arrowleft", "Previous frame (nothing selected; Shift: 1 s)"),
  recordingRow("arrowright", "Next frame (nothing selected; Shift: 1 s)"),
  recordingRow("home", "Go to start / end (End)"),
  recordingRow("alt+i", "Trim start at playhead"),
  recordingRow("alt+o", "Trim end at playhead"),
  recordingRow("ctrl+e", "Export and copy (also Enter)"),
  recordingRow("i", "Inspector panel"),
];

export type PlayerAction =
  | "toggle"
  | "previousFrame"
  | "nextFrame"
  | "secondBack"
  | "secondForward"
  | "start"
  | "end"
  | "trimStart"
  | "trimEnd"
  | "inspector"
  | "export";

/**
 * The player's action for a key, tried before the editor's. The arrows belong to the editor's
 * nudge while shapes are selected.
 */
export function playerAction(e: KeyPress, shapesSelected: boolean): PlayerAction | null {
  const key = e.key.toLowerCase();
  if (!e.ctrlKey && !e.altKey && !e.metaKey) {
    switch (key) {
      case " ":
      case "k":
        return "toggle";
      case "arrowleft":
        return shapesSelected ? null : e.shiftKey ? "secondBack" : "previousFrame";
      case "arrowright":
        return shapesSelected ? null : e.shiftKey ? "secondForward" : "nextFrame";
      case "home":
        return "start";
      case "end":
        return "end";
      case "i":
        return e.shiftKey ? null : "inspector";
    }
    return null;
  }
  if (e.altKey && !e.ctrlKey) {
    if (key === "i") return "trimStart";
    if (key === "o") return "trimEnd";
    return null;
  }
  if (e.ctrlKey && !e.shiftKey && !e.altKey && key === "e") return "export";
  return null;
}

/**
 * The commit that moves one end of the trim to the playhead, in whole ms; null when that would
 * leave less than MIN_TRIM_MS between the ends.
 */
export function trimAtPlayhead(
  end: "start" | "end",
  src: number,
  trim: { start: number; end: number },
): { op: DocOp; label: string } | null {
  const t = Math.round(src);
  if (end === "start") {
    if (!(t < trim.end - MIN_TRIM_MS)) return null;
    return { op: { type: "video", key: "trim", patch: { start: t } }, label: "Trim start to " + formatTime(t) };
  }
  if (!(t > trim.start + MIN_TRIM_MS)) return null;
  return { op: { type: "video", key: "trim", patch: { end: t } }, label: "Trim end to " + formatTime(t) };
}

// Scheme, host and port: the URL API calls every custom scheme's origin "null", the page's too.
function originOf(url: URL): string {
  if (url.protocol === "blob:") {
    try {
      return originOf(new URL(url.pathname));
    } catch {
      return url.href;
    }
  }
  return url.protocol + "//" + url.host;
}

/**
 * The media element's crossOrigin for the master's address: "anonymous" when it is another
 * origin than the page, so the route's CORS answer keeps the canvas that draws it readable.
 */
export function mediaCrossOrigin(url: string, pageUrl: string): "anonymous" | null {
  const page = new URL(pageUrl);
  let media: URL;
  try {
    media = new URL(url, page);
  } catch {
    return null;
  }
  if (media.protocol === "data:") return null;
  return originOf(media) === originOf(page) ? null : "anonymous";
}

/** The tracking chip's text while `count` annotations wait for their tracks. */
export function trackingChipText(count: number): string {
  return `Tracking ${count} annotation${count === 1 ? "" : "s"}…`;
}

/** What the finish of an export answers, as far as the view reads it. */
export interface ExportFinish {
  /** Whether the new video went to the clipboard; a copy can fail after the video was written. */
  copied?: boolean;
}

export function exportDoneText(reply: ExportFinish | null | undefined): string {
  return reply?.copied === true ? "Exported and copied to the clipboard" : "Exported, but copying to the clipboard failed";
}

/** A command's error is its text; a thrown Error says its message without the "Error: " prefix. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** The export dialog's percentage line. */
export function exportProgressLine(progress: number, outDurationMs: number): string {
  return `${Math.round(progress * 100)}% · ${formatTime(outDurationMs)}`;
}
