// What the native picture needs from the page while the video plays: where the video lies on
// the canvas, and the annotations and effects of the moment as crops to lay over each frame.
import type { Context2D } from "../../shared/editor/shapeRenderer";
import type { PreviewPlace, Rect } from "../../shared/types";
import { buildExportFrameFromRegions, clearDrawn, exportCrops, readBackRegions, type DrawnArea } from "./exportClient";

/** The largest picture side the overlay's handle can name. */
const MAX_SIDE = 0xffff;

/**
 * The native picture's place for a video of width × height drawn at `zoom` and `pan` in the
 * canvas host whose page box is `host`: null unless the whole video lies inside the host (zoomed
 * into, or panned partly out of sight, the page keeps drawing it).
 */
export function previewPlaceFor(
  host: { left: number; top: number; width: number; height: number },
  zoom: number,
  pan: { x: number; y: number },
  width: number,
  height: number,
  dpr: number,
): PreviewPlace | null {
  if (![zoom, pan.x, pan.y, dpr].every(Number.isFinite) || zoom <= 0 || dpr <= 0) return null;
  const w = width * zoom;
  const h = height * zoom;
  const slack = 0.5;
  if (pan.x < -slack || pan.y < -slack || pan.x + w > host.width + slack || pan.y + h > host.height + slack) return null;
  const place = {
    x: Math.round(host.left + pan.x),
    y: Math.round(host.top + pan.y),
    width: Math.round(w * dpr),
    height: Math.round(h * dpr),
  };
  if (place.width < 2 || place.height < 2 || place.width > MAX_SIDE || place.height > MAX_SIDE) return null;
  return place;
}

/**
 * The overlay message for a picture of place.width × place.height: what the renderer drew on the
 * context (cleared here first where the last call read back), as the export frame message whose
 * handle is the picture's width × 65536 + its height. `drawn` holds where it read back, for the
 * next call.
 */
export function buildPreviewOverlay(
  ctx: Context2D,
  place: PreviewPlace,
  scale: number,
  drawn: Rect[],
  render: (ctx: Context2D) => DrawnArea,
  sourceMs: number,
  outputMs: number,
): { message: Uint8Array<ArrayBuffer>; drawn: Rect[] } {
  const { width, height } = place;
  clearDrawn(ctx, drawn);
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  const area = render(ctx).map((r) => ({ x: r.x * scale, y: r.y * scale, w: r.w * scale, h: r.h * scale }));
  const regions = readBackRegions(ctx, area, width, height);
  const handle = width * 65536 + height;
  const message = buildExportFrameFromRegions(handle, sourceMs, outputMs, regions, exportCrops(regions));
  return { message, drawn: regions.map(({ x, y, w, h }) => ({ x, y, w, h })) };
}
