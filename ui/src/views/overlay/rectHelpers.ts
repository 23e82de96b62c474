// Rectangle arithmetic of the capture overlay, in whole desktop pixels unless told otherwise.
import type { Rect } from "../../shared/types";

export function rectFromPoints(x1: number, y1: number, x2: number, y2: number): Rect {
  const left = Math.round(Math.min(x1, x2));
  const top = Math.round(Math.min(y1, y2));
  const right = Math.round(Math.max(x1, x2));
  const bottom = Math.round(Math.max(y1, y2));
  return { x: left, y: top, w: right - left, h: bottom - top };
}

/** Never null; the result may be empty. */
export function intersectRect(a: Rect, b: Rect): Rect {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  return {
    x,
    y,
    w: Math.max(0, Math.min(a.x + a.w, b.x + b.w) - x),
    h: Math.max(0, Math.min(a.y + a.h, b.y + b.h) - y),
  };
}

export function intersectRectOrNull(a: Rect, b: Rect): Rect | null {
  const r = intersectRect(a, b);
  return r.w === 0 || r.h === 0 ? null : r;
}

export function toLocalRect(r: Rect, origin: { x: number; y: number }): Rect {
  return { x: r.x - origin.x, y: r.y - origin.y, w: r.w, h: r.h };
}

/** A rectangle wider (taller) than the bounds lands on their left (top) edge. */
export function moveRectWithin(r: Rect, dx: number, dy: number, bounds: Rect): Rect {
  return {
    x: Math.max(bounds.x, Math.min(r.x + dx, bounds.x + bounds.w - r.w)),
    y: Math.max(bounds.y, Math.min(r.y + dy, bounds.y + bounds.h - r.h)),
    w: r.w,
    h: r.h,
  };
}

/** Only the right and bottom edges move; the size stays at least 1. */
export function resizeRectWithin(r: Rect, dw: number, dh: number, bounds: Rect): Rect {
  return {
    x: r.x,
    y: r.y,
    w: Math.max(1, Math.min(r.w + dw, bounds.x + bounds.w - r.x)),
    h: Math.max(1, Math.min(r.h + dh, bounds.y + bounds.h - r.y)),
  };
}

export function isClick(x1: number, y1: number, x2: number, y2: number, threshold = 4): boolean {
  return Math.abs(x1 - x2) < threshold && Math.abs(y1 - y2) < threshold;
}

export function sameRect(a: Rect | null, b: Rect | null): boolean {
  if (a === null || b === null) return a === b;
  return a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
}
