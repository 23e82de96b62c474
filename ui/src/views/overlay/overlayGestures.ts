// The overlay's input decisions as pure functions: what a release, a key or a taking means.
import type { OverlayInfo, Rect } from "../../shared/types";
import { intersectRect, isClick, moveRectWithin, rectFromPoints, resizeRectWithin } from "./rectHelpers";

export interface Point {
  x: number;
  y: number;
}

/** Physical pixels per page (CSS) pixel of this monitor. */
export function pageScale(info: OverlayInfo): number {
  // A scale the native side could not express as a number is taken as 1.
  return info.scale !== null && info.scale > 0 ? info.scale : 1;
}

/** Page (CSS) pixels of this monitor to desktop pixels; halves round upward. */
export function toDesktopPoint(info: OverlayInfo, clientX: number, clientY: number): Point {
  const scale = pageScale(info);
  return { x: Math.round(info.x + clientX * scale), y: Math.round(info.y + clientY * scale) };
}

export function ownMonitorRect(info: OverlayInfo): Rect {
  return { x: info.x, y: info.y, w: info.width, h: info.height };
}

/** The selection a left release proposes, or null when it proposes none. */
export function releaseCandidate(start: Point, end: Point, hovered: Rect | null, bounds: Rect): Rect | null {
  if (isClick(start.x, start.y, end.x, end.y)) return hovered ? intersectRect(hovered, bounds) : null;
  return intersectRect(rectFromPoints(start.x, start.y, end.x, end.y), bounds);
}

export function isNonEmpty(r: Rect | null): r is Rect {
  return r !== null && r.w > 0 && r.h > 0;
}

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
}

export type KeyAction =
  | { kind: "cancel" }
  | { kind: "take"; rect: Rect; select: boolean }
  | { kind: "select"; rect: Rect }
  | { kind: "none" };

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

/**
 * What a key does. `monitor` is the cursor monitor, or this overlay's own when none is known.
 * "none" means the key is left alone, its default included.
 */
export function keyAction(key: KeyInput, selection: Rect | null, monitor: Rect, bounds: Rect): KeyAction {
  switch (key.key) {
    case "Escape":
      return { kind: "cancel" };
    case " ":
      return { kind: "take", rect: monitor, select: true };
    case "Enter":
      return isNonEmpty(selection) ? { kind: "take", rect: selection, select: false } : { kind: "none" };
  }
  const arrow = ARROWS[key.key];
  if (!arrow || !selection) return { kind: "none" };
  const step = key.shiftKey ? 10 : 1;
  const [dx, dy] = [arrow[0] * step, arrow[1] * step];
  const rect = key.ctrlKey
    ? resizeRectWithin(selection, dx, dy, bounds)
    : moveRectWithin(selection, dx, dy, bounds);
  return { kind: "select", rect };
}

export type EndingCommand = { command: "start_recording" } | { command: "finish_capture"; openEditor: boolean };

/** Which command takes a selection in this mode. */
export function endingCommand(mode: OverlayInfo["mode"], shift: boolean): EndingCommand {
  if (mode === "record") return { command: "start_recording" };
  return { command: "finish_capture", openEditor: mode === "edit" || shift };
}

/** Top-left of the size label; it keeps clear of the right and bottom margins only. */
export function sizeLabelAt(local: Rect, width: number, height: number): Point {
  return { x: Math.min(width - 120, local.x + local.w + 8), y: Math.min(height - 30, local.y + local.h + 8) };
}

/** Centre of the loupe for a pointer at `p` (monitor-local); each axis flips by itself. */
export function loupeCentre(p: Point, width: number, height: number): Point {
  let cx = p.x + 100;
  let cy = p.y + 100;
  if (cx + 60 > width) cx = p.x - 100;
  if (cy + 60 > height) cy = p.y - 100;
  return { x: cx, y: cy };
}

export function hintText(mode: OverlayInfo["mode"], windowPicks = true): string {
  // Without a window list a window is taken by dragging around it.
  const pick = windowPicks ? "Click window" : "Drag around a window";
  if (mode === "record") {
    return `Record: drag a region · ${pick} · Space monitor · Ctrl+release to adjust · Enter start · Esc cancel`;
  }
  return (
    `Drag to select · ${pick} · Space monitor · Ctrl+release to adjust · Enter ` +
    (mode === "edit" ? "edit" : "copy") +
    " · Shift+Enter edit · Esc cancel"
  );
}
