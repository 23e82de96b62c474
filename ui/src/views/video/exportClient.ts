// The page's half of an export: walks the output time axis at 30 frames per second, renders each
// frame's overlay, crops it to its drawn pixels and hands it to the native export job, which lays
// it over the master frame and encodes the new video. The video pixels never pass through here.
import type { RawBody } from "../../framework";
import { backendCommands } from "../../shared/backendCommands";
import { textMeasurer, type Context2D, type DrawContext } from "../../shared/editor/shapeRenderer";
import type { RecordingInfo, Rect } from "../../shared/types";
import { OUTPUT_FRAME_MS, type TimeWarp } from "./timeWarp";

/** Handle, reserved word, source and output time, then the crop's x, y, w, h. */
export const EXPORT_FRAME_HEADER_BYTES = 40;

/** What the export takes of the effect inputs: the recording's size and the time axis. */
export interface ExportEffects {
  events: { width: number; height: number };
  warp: Pick<TimeWarp, "outDuration" | "toSrc">;
}

/**
 * Draws one output frame's overlay on the cleared, untransformed canvas: the document as shown at
 * source time sourceMs, then the effects. `target` suits drawShapes as it is.
 */
export type OverlayRenderer = (target: DrawContext, sourceMs: number, outputMs: number) => void | Promise<void>;

export interface ExportOptions {
  recordingId: string;
  /** Taken once, when the export starts. */
  effects: ExportEffects;
  renderOverlay: OverlayRenderer;
  /** A fraction from 0 to 1. */
  onProgress?: (fraction: number) => void;
  signal?: AbortSignal;
}

/** At least one frame, so that an empty output still gives a video. */
export function exportFrameCount(outDurationMs: number): number {
  return Math.max(1, Math.ceil(outDurationMs / OUTPUT_FRAME_MS));
}

/**
 * The rectangle that holds every pixel whose RGBA word is not 0, or null when none is. `pixels`
 * holds width × height pixels, 4 bytes each, rows from the top.
 */
export function contentBounds(pixels: Uint8Array | Uint8ClampedArray, width: number, height: number): Rect | null {
  const count = width * height;
  if (!(Number.isInteger(width) && Number.isInteger(height) && width >= 0 && height >= 0))
    throw new RangeError(`contentBounds: bad size ${width}×${height}`);
  if (pixels.length < 4 * count)
    throw new RangeError(`contentBounds: ${pixels.length} bytes for ${width}×${height} pixels`);
  // One word per pixel: a pixel is drawn when any of its four bytes is, whatever the byte order.
  const aligned = pixels.byteOffset % 4 === 0 ? pixels : pixels.slice(0, 4 * count);
  const words = new Uint32Array(aligned.buffer, aligned.byteOffset, count);
  let top = -1;
  let bottom = -1;
  let left = width;
  let right = -1;
  for (let y = 0, row = 0; y < height; y++, row += width) {
    let first = 0;
    while (first < width && words[row + first] === 0) first++;
    if (first === width) continue;
    let last = width - 1;
    while (last > first && words[row + last] === 0) last--;
    if (top < 0) top = y;
    bottom = y;
    if (first < left) left = first;
    if (last > right) right = last;
  }
  if (top < 0) return null;
  return { x: left, y: top, w: right - left + 1, h: bottom - top + 1 };
}

function isU32(n: number): boolean {
  return Number.isInteger(n) && n >= 0 && n <= 0xffffffff;
}

/**
 * The export frame message: the little-endian header followed by the crop's pixels, row after row.
 * No crop sends a header with an empty rectangle. When `into` is large enough the message is
 * written at its start and the result views only the message's bytes.
 */
export function buildExportFrame(
  handle: number,
  sourceMs: number,
  outputMs: number,
  pixels: Uint8Array | Uint8ClampedArray,
  width: number,
  crop: Rect | null,
  into?: ArrayBuffer,
): Uint8Array<ArrayBuffer> {
  const { x, y, w, h } = crop ?? { x: 0, y: 0, w: 0, h: 0 };
  if (!isU32(handle)) throw new RangeError(`export frame: bad handle ${handle}`);
  if (![x, y, w, h].every(isU32)) throw new RangeError(`export frame: bad crop ${x},${y},${w},${h}`);
  // A crop outside the frame would copy a neighbouring row's pixels or run short.
  if (w > 0 && h > 0 && (x + w > width || 4 * ((y + h - 1) * width + x + w) > pixels.length))
    throw new RangeError(`export frame: crop ${x},${y},${w},${h} outside the frame`);
  const rowBytes = 4 * w;
  const size = EXPORT_FRAME_HEADER_BYTES + rowBytes * h;
  const bytes = into && into.byteLength >= size ? new Uint8Array(into, 0, size) : new Uint8Array(size);
  const header = new DataView(bytes.buffer, 0, EXPORT_FRAME_HEADER_BYTES);
  header.setUint32(0, handle, true);
  // Written even though it is never read: a reused buffer holds the last message's bytes.
  header.setUint32(4, 0, true);
  header.setFloat64(8, sourceMs, true);
  header.setFloat64(16, outputMs, true);
  header.setUint32(24, x, true);
  header.setUint32(28, y, true);
  header.setUint32(32, w, true);
  header.setUint32(36, h, true);
  for (let r = 0; r < h; r++) {
    const from = 4 * ((y + r) * width + x);
    bytes.set(pixels.subarray(from, from + rowBytes), EXPORT_FRAME_HEADER_BYTES + r * rowBytes);
  }
  return bytes;
}

// Read back on every frame, hence willReadFrequently: the pixels then stay in memory.
function overlayContext(width: number, height: number): Context2D {
  const settings: CanvasRenderingContext2DSettings = { willReadFrequently: true };
  let ctx: Context2D | null;
  if (typeof OffscreenCanvas === "function") {
    ctx = new OffscreenCanvas(width, height).getContext("2d", settings);
  } else {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    ctx = canvas.getContext("2d", settings);
  }
  if (!ctx) throw new Error("export: no 2D canvas context");
  return ctx;
}

function cancelled(): Error {
  return new DOMException("Export cancelled", "AbortError");
}

/**
 * Exports the recording with the overlays `renderOverlay` draws: one job from begin to finish,
 * one frame in flight at a time. Resolves with the new video; rejects with the first error met,
 * after cancelling the job when one was begun.
 */
export async function exportVideo(options: ExportOptions): Promise<RecordingInfo> {
  const { recordingId, effects, renderOverlay, onProgress, signal } = options;
  const { width, height } = effects.events;
  const { warp } = effects;
  if (!(Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0))
    throw new Error(`export: bad recording size ${width}×${height}`);
  if (!(Number.isFinite(warp.outDuration) && warp.outDuration >= 0))
    throw new Error(`export: bad output duration ${warp.outDuration}`);
  const ctx = overlayContext(width, height);
  const target: DrawContext = { ctx, bgPixels: null, measure: textMeasurer(ctx) };
  const frames = exportFrameCount(warp.outDuration);

  const handle = await backendCommands.videoExportBegin(recordingId);
  try {
    // Sized for a full frame once; each message is a view of its start.
    const buffer = new ArrayBuffer(EXPORT_FRAME_HEADER_BYTES + 4 * width * height);
    for (let c = 0; c < frames; c++) {
      // The frame in flight has been answered by now: the abort never cuts a message.
      if (signal?.aborted) throw cancelled();
      const outputMs = c * OUTPUT_FRAME_MS;
      const sourceMs = warp.toSrc(outputMs);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, width, height);
      await renderOverlay(target, sourceMs, outputMs);
      const pixels = ctx.getImageData(0, 0, width, height).data;
      const crop = contentBounds(pixels, width, height);
      const message: RawBody = buildExportFrame(handle, sourceMs, outputMs, pixels, width, crop, buffer);
      await backendCommands.videoExportFrame(message);
      if (c % 5 === 0) onProgress?.(c / frames);
    }
    onProgress?.(1);
    return await backendCommands.videoExportFinish(handle);
  } catch (error) {
    try {
      await backendCommands.videoExportCancel(handle);
    } catch {
      // The error that stopped the export is the one to report.
    }
    throw error;
  }
}
