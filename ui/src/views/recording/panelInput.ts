// What the recording panel makes of keys and of pointer travel on its preview.

export interface Point {
  x: number;
  y: number;
}

/** Client (CSS) pixels the pointer must travel on one axis before a press becomes a drag. */
export const DRAG_THRESHOLD_PX = 4;

/** True once the pointer is the threshold or more from `start` on either axis. */
export function pastDragThreshold(start: Point, now: Point): boolean {
  return Math.abs(now.x - start.x) >= DRAG_THRESHOLD_PX || Math.abs(now.y - start.y) >= DRAG_THRESHOLD_PX;
}

/** The primary button is the lowest bit of a pointer event's `buttons`. */
export const primaryHeld = (buttons: number): boolean => (buttons & 1) === 1;

export type PanelKeyAction = "close" | "copy" | null;

/** Escape closes; Ctrl+C (either case, so Shift does not matter) and Enter copy; nothing else. */
export function panelKeyAction(event: { key: string; ctrlKey: boolean }): PanelKeyAction {
  if (event.key === "Escape") return "close";
  if (event.key === "Enter") return "copy";
  if (event.ctrlKey && event.key.toLowerCase() === "c") return "copy";
  return null;
}
