// Where the history map's viewport scrolls and how far it zooms: zoom about a point, fit the whole
// map, and bring the current state's tile into view. In viewport pixels; the map scales by `zoom`.
import { HISTORY_LAYOUT, tileOrigin, type HistoryLayoutNode } from "./historyLayout";

export const MIN_HISTORY_ZOOM = 0.25;
export const MAX_HISTORY_ZOOM = 2;
/** What a zoom button or key adds or takes away. */
export const HISTORY_ZOOM_STEP = 0.1;

export interface Scroll {
  left: number;
  top: number;
}

export interface ViewportBox extends Scroll {
  width: number;
  height: number;
}

export function clampHistoryZoom(zoom: number): number {
  return Math.max(MIN_HISTORY_ZOOM, Math.min(MAX_HISTORY_ZOOM, zoom));
}

/** The scroll that keeps the map point under `anchor` where it is when the zoom goes from `from` to `to`. */
export function anchoredScroll(scroll: Scroll, anchor: { x: number; y: number }, from: number, to: number): Scroll {
  const mx = (scroll.left + anchor.x) / from;
  const my = (scroll.top + anchor.y) / from;
  return { left: mx * to - anchor.x, top: my * to - anchor.y };
}

/** The zoom at which a map of `map` fits the viewport with a small margin (before clamping). */
export function fitZoom(view: { width: number; height: number }, map: { w: number; h: number }): number {
  return Math.min((view.width - 16) / map.w, (view.height - 16) / map.h);
}

// WheelEvent's delta modes, which Node does not define.
const DOM_DELTA_LINE = 1;
const DOM_DELTA_PAGE = 2;

/** The zoom after a Ctrl + wheel of `deltaY` in `deltaMode` units; a page is the viewport's height. */
export function wheelZoom(zoom: number, deltaY: number, deltaMode: number, pageHeight: number): number {
  const unit = deltaMode === DOM_DELTA_LINE ? 16 : deltaMode === DOM_DELTA_PAGE ? pageHeight : 1;
  return zoom * Math.exp(-0.002 * deltaY * unit);
}

/** The zoom a key in the map asks for: + or = and - step, 0 resets; null for any other key. */
export function keyZoom(key: string, zoom: number): number | null {
  if (key === "+" || key === "=") return zoom + HISTORY_ZOOM_STEP;
  if (key === "-") return zoom - HISTORY_ZOOM_STEP;
  if (key === "0") return 1;
  return null;
}

/** Keys that scroll the map; the editor's nudge and branch keys are kept from them. */
export const MAP_SCROLL_KEYS: ReadonlySet<string> = new Set([
  "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown",
]);

/** The tile that stands for the current state: the nearest state on its path that has one. */
export function currentTile(
  currentPath: readonly string[],
  tiles: ReadonlyMap<string, HistoryLayoutNode>,
): HistoryLayoutNode | undefined {
  return currentPath.map((id) => tiles.get(id)).find((n) => n !== undefined);
}

/**
 * The scroll that shows `node`'s tile with a margin (room for its label below), moving along each
 * axis only when the tile is out of view there, and only as far as it must.
 */
export function scrollShowing(node: HistoryLayoutNode, zoom: number, view: ViewportBox): Scroll {
  const { TW, TH } = HISTORY_LAYOUT;
  const { x, y } = tileOrigin(node);
  const left = (x - 8) * zoom;
  const right = (x + TW + 8) * zoom;
  const top = (y - 8) * zoom;
  const bottom = (y + TH + 24) * zoom;
  const scroll = { left: view.left, top: view.top };
  if (left < view.left) scroll.left = left;
  else if (right > view.left + view.width) scroll.left = right - view.width;
  if (top < view.top) scroll.top = top;
  else if (bottom > view.top + view.height) scroll.top = bottom - view.height;
  return scroll;
}
