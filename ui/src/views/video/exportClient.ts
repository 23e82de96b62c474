// The page's half of an export: walks the output time axis a recording's frame at a time, renders each
// frame's overlay, crops it to its drawn pixels and hands it to the native export job, which lays
// it over the master frame and encodes the new video. The video pixels never pass through here.
import { backendCommands } from "../../shared/backendCommands";
import { textMeasurer, type Context2D, type DrawContext } from "../../shared/editor/shapeRenderer";
import type { RecordingInfo, Rect } from "../../shared/types";
import { OUTPUT_FRAME_MS } from "./recordingFormat";
import type { TimeWarp } from "./timeWarp";

/** Handle, the count of further crops, source and output time, then the first crop's x, y, w, h. */
export const EXPORT_FRAME_HEADER_BYTES = 40;

/** A further crop's x, y, w and h, written before its pixels. */
export const EXPORT_CROP_HEADER_BYTES = 16;

/**
 * Frames sent and not answered yet, at most. An answer takes longer to come back through the web
 * view than the frame takes to encode; with several on their way the encoder is never idle, and
 * the loop still goes at the encoder's pace.
 */
export const MAX_FRAMES_IN_FLIGHT = 6;

/** What the export takes of the effect inputs: the recording's size and the time axis. */
export interface ExportEffects {
  events: { width: number; height: number };
  warp: Pick<TimeWarp, "outDuration" | "toSrc">;
}

/**
 * Rectangles, in canvas pixels, that together hold every pixel a renderer painted on a frame. They
 * may reach past the canvas or overlap; an empty list says nothing was drawn.
 */
export type DrawnArea = readonly Rect[];

/**
 * Draws one output frame's overlay on the cleared, untransformed canvas: the document as shown at
 * source time sourceMs, then the effects. `target` suits drawShapes as it is. Answering where it
 * drew lets the export read back only there; answering nothing reads back the whole frame.
 */
export type OverlayRenderer = (
  target: DrawContext,
  sourceMs: number,
  outputMs: number,
) => DrawnArea | void | Promise<DrawnArea | void>;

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

/** The message's bytes: the start of `into` when it is large enough, else a new array. */
function messageBytes(size: number, into: ArrayBuffer | undefined): Uint8Array<ArrayBuffer> {
  return into && into.byteLength >= size ? new Uint8Array(into, 0, size) : new Uint8Array(size);
}

function writeHeader(
  bytes: Uint8Array<ArrayBuffer>,
  handle: number,
  sourceMs: number,
  outputMs: number,
  crop: Rect,
  furtherCrops = 0,
): void {
  const header = new DataView(bytes.buffer, bytes.byteOffset, EXPORT_FRAME_HEADER_BYTES);
  header.setUint32(0, handle, true);
  header.setUint32(4, furtherCrops, true);
  header.setFloat64(8, sourceMs, true);
  header.setFloat64(16, outputMs, true);
  writeRect(header, 24, crop);
}

function writeRect(view: DataView, at: number, { x, y, w, h }: Rect): void {
  view.setUint32(at, x, true);
  view.setUint32(at + 4, y, true);
  view.setUint32(at + 8, w, true);
  view.setUint32(at + 12, h, true);
}

function checkedCrop(handle: number, crop: Rect | null): Rect {
  const { x, y, w, h } = crop ?? { x: 0, y: 0, w: 0, h: 0 };
  if (!isU32(handle)) throw new RangeError(`export frame: bad handle ${handle}`);
  if (![x, y, w, h].every(isU32)) throw new RangeError(`export frame: bad crop ${x},${y},${w},${h}`);
  return { x, y, w, h };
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
  const { x, y, w, h } = checkedCrop(handle, crop);
  // A crop outside the frame would copy a neighbouring row's pixels or run short.
  if (w > 0 && h > 0 && (x + w > width || 4 * ((y + h - 1) * width + x + w) > pixels.length))
    throw new RangeError(`export frame: crop ${x},${y},${w},${h} outside the frame`);
  const rowBytes = 4 * w;
  const bytes = messageBytes(EXPORT_FRAME_HEADER_BYTES + rowBytes * h, into);
  writeHeader(bytes, handle, sourceMs, outputMs, { x, y, w, h });
  for (let r = 0; r < h; r++) {
    const from = 4 * ((y + r) * width + x);
    bytes.set(pixels.subarray(from, from + rowBytes), EXPORT_FRAME_HEADER_BYTES + r * rowBytes);
  }
  return bytes;
}

/** A part of the overlay frame as read back: w × h pixels whose top left is (x, y) in the frame. */
export interface FrameRegion extends Rect {
  pixels: Uint8Array | Uint8ClampedArray;
}

/** The 2 × 2 blocks a crop touches: the native side blends a block's colour from all four pixels. */
function blockBox({ x, y, w, h }: Rect): Rect {
  const x0 = x - (x % 2);
  const y0 = y - (y % 2);
  return { x: x0, y: y0, w: x + w + ((x + w) % 2) - x0, h: y + h + ((y + h) % 2) - y0 };
}

function meet(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/**
 * The crops to send for the regions read back, when every drawn pixel lies in one of them: each
 * region's drawn pixels, joined where two would share a 2 × 2 block, so that laying the crops
 * over the frame one after another blends each block once, as one crop around them all would.
 * In frame pixels; none when nothing is drawn.
 */
export function exportCrops(regions: readonly FrameRegion[]): Rect[] {
  const crops: Rect[] = [];
  for (const region of regions) {
    const b = contentBounds(region.pixels, region.w, region.h);
    if (b !== null) crops.push({ x: region.x + b.x, y: region.y + b.y, w: b.w, h: b.h });
  }
  for (let joined = true; joined; ) {
    joined = false;
    for (let i = 0; i < crops.length && !joined; i++) {
      for (let j = i + 1; j < crops.length && !joined; j++) {
        if (!meet(blockBox(crops[i]!), blockBox(crops[j]!))) continue;
        crops[i] = union(crops[i]!, crops[j]!);
        crops.splice(j, 1);
        joined = true;
      }
    }
  }
  return crops;
}

/** The message's length for these crops. */
export function exportFrameBytes(crops: readonly Rect[]): number {
  let size = EXPORT_FRAME_HEADER_BYTES;
  crops.forEach((c, i) => (size += 4 * c.w * c.h + (i > 0 ? EXPORT_CROP_HEADER_BYTES : 0)));
  return size;
}

/**
 * The export frame message from the regions read back: the header names the first crop and how
 * many follow; each further crop's x, y, w and h come before its pixels. A crop's pixels outside
 * every region are transparent; regions may overlap, since they hold the same finished frame.
 * One crop is the plain message buildExportFrame writes, none a header with an empty rectangle.
 */
export function buildExportFrameFromRegions(
  handle: number,
  sourceMs: number,
  outputMs: number,
  regions: readonly FrameRegion[],
  crops: readonly Rect[],
  into?: ArrayBuffer,
): Uint8Array<ArrayBuffer> {
  const checked = crops.length > 0 ? crops.map((c) => checkedCrop(handle, c)) : [checkedCrop(handle, null)];
  for (const r of regions) {
    if (![r.x, r.y, r.w, r.h].every(isU32) || r.pixels.length < 4 * r.w * r.h)
      throw new RangeError(`export frame: bad region ${r.x},${r.y},${r.w},${r.h} of ${r.pixels.length} bytes`);
  }
  const bytes = messageBytes(exportFrameBytes(checked), into);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  writeHeader(bytes, handle, sourceMs, outputMs, checked[0]!, checked.length - 1);
  let at = EXPORT_FRAME_HEADER_BYTES;
  checked.forEach((crop, i) => {
    if (i > 0) {
      writeRect(view, at, crop);
      at += EXPORT_CROP_HEADER_BYTES;
    }
    copyRegions(bytes, at, crop, regions);
    at += 4 * crop.w * crop.h;
  });
  return bytes;
}

/** The crop's pixels at `at`, from the regions that hold them, transparent elsewhere. */
function copyRegions(bytes: Uint8Array, at: number, { x, y, w, h }: Rect, regions: readonly FrameRegion[]): void {
  // A reused buffer holds the last message's pixels.
  bytes.fill(0, at, at + 4 * w * h);
  for (const r of regions) {
    const left = Math.max(x, r.x);
    const right = Math.min(x + w, r.x + r.w);
    if (left >= right) continue;
    const rowBytes = 4 * (right - left);
    for (let row = Math.max(y, r.y), end = Math.min(y + h, r.y + r.h); row < end; row++) {
      const from = 4 * ((row - r.y) * r.w + left - r.x);
      bytes.set(r.pixels.subarray(from, from + rowBytes), at + 4 * ((row - y) * w + left - x));
    }
  }
}

/** Past this many, joining them costs more than it saves: the rectangle around them all is read. */
const MAX_READ_RECTS = 24;

function union(a: Rect, b: Rect): Rect {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

/**
 * The parts of a width × height frame to read back for a drawn area: whole pixels inside the
 * frame, overlapping rectangles joined where that reads no more pixels. Without an area, or with
 * a rectangle that is not a number, the whole frame.
 */
export function readBackRects(area: DrawnArea | void | undefined, width: number, height: number): Rect[] {
  const whole = [{ x: 0, y: 0, w: width, h: height }];
  if (!area) return whole;
  const rects: Rect[] = [];
  for (const r of area) {
    if (![r.x, r.y, r.w, r.h].every(Number.isFinite)) return whole;
    const x0 = Math.max(0, Math.floor(Math.min(r.x, r.x + r.w)));
    const y0 = Math.max(0, Math.floor(Math.min(r.y, r.y + r.h)));
    const x1 = Math.min(width, Math.ceil(Math.max(r.x, r.x + r.w)));
    const y1 = Math.min(height, Math.ceil(Math.max(r.y, r.y + r.h)));
    if (x0 < x1 && y0 < y1) rects.push({ x: x0, y: y0, w: x1 - x0, h: y1 - y0 });
  }
  if (rects.length > MAX_READ_RECTS) return [rects.reduce(union)];
  // Few rectangles a frame: join pairs until no join saves a read.
  for (let joined = true; joined; ) {
    joined = false;
    for (let i = 0; i < rects.length && !joined; i++) {
      for (let j = i + 1; j < rects.length && !joined; j++) {
        const a = rects[i]!;
        const b = rects[j]!;
        const both = union(a, b);
        if (both.w * both.h <= a.w * a.h + b.w * b.h) {
          rects[i] = both;
          rects.splice(j, 1);
          joined = true;
        }
      }
    }
  }
  return rects;
}

/** Clears the parts of the overlay canvas that the frame before was read back from, untransformed. */
export function clearDrawn(ctx: Context2D, drawn: readonly Rect[]): void {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  for (const r of drawn) ctx.clearRect(r.x, r.y, r.w, r.h);
}

/**
 * The overlay canvas's pixels where the renderer drew (the whole frame when it did not say), read
 * back untransformed: reading back is the costly part of a frame.
 */
export function readBackRegions(
  ctx: Context2D,
  area: DrawnArea | void | undefined,
  width: number,
  height: number,
): FrameRegion[] {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  return readBackRects(area, width, height).map((r) => ({ ...r, pixels: ctx.getImageData(r.x, r.y, r.w, r.h).data }));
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

/** A frame command's outcome, kept without rejecting while the next frame is drawn. */
type Answer = { ok: true } | { ok: false; error: unknown };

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
  // Message buffers, kept and grown as needed: one for each frame on its way and one for the next.
  const buffers = Array.from({ length: MAX_FRAMES_IN_FLIGHT + 1 }, () => new ArrayBuffer(0));
  // Where the frame before was read back: all it drew lies there, so only there is cleared.
  let drawn: Rect[] = [{ x: 0, y: 0, w: width, h: height }];
  const draw = async (c: number): Promise<Uint8Array<ArrayBuffer>> => {
    const outputMs = c * OUTPUT_FRAME_MS;
    const sourceMs = warp.toSrc(outputMs);
    clearDrawn(ctx, drawn);
    // Until this frame is read back, what is left of it could be anywhere.
    drawn = [{ x: 0, y: 0, w: width, h: height }];
    const area = await renderOverlay(target, sourceMs, outputMs);
    const regions = readBackRegions(ctx, area, width, height);
    drawn = regions.map(({ x, y, w, h }) => ({ x, y, w, h }));
    const crops = exportCrops(regions);
    const size = exportFrameBytes(crops);
    const slot = c % buffers.length;
    const held = buffers[slot]!.byteLength;
    if (held < size) buffers[slot] = new ArrayBuffer(Math.max(size, Math.ceil(1.25 * held)));
    return buildExportFrameFromRegions(handle, sourceMs, outputMs, regions, crops, buffers[slot]);
  };
  // Frames sent and not answered yet, oldest first; the loop draws and sends on meanwhile.
  const inFlight: Promise<Answer>[] = [];
  // The first answer that failed, in the order the frames were sent.
  const answers: { count: number; failed: { error: unknown } | null } = { count: 0, failed: null };
  const answerOldest = async (): Promise<void> => {
    const answer = await inFlight.shift()!;
    const c = answers.count++;
    if (!answer.ok) answers.failed ??= { error: answer.error };
    else if (answers.failed === null && c % 5 === 0) onProgress?.(c / frames);
  };
  // Every frame sent is answered before the loop stops: a cancel never overtakes a frame.
  const drain = async (): Promise<void> => {
    while (inFlight.length > 0) await answerOldest();
  };
  try {
    for (let c = 0; c < frames; c++) {
      let message: Uint8Array<ArrayBuffer> | null = null;
      let failure: { error: unknown } | null = null;
      try {
        if (!signal?.aborted) message = await draw(c);
      } catch (error) {
        failure = { error };
      }
      // Room for this frame; a loop that stops here has every frame on its way answered first.
      const stops = () => failure !== null || message === null || signal?.aborted === true || answers.failed !== null;
      while (inFlight.length > 0 && (inFlight.length >= MAX_FRAMES_IN_FLIGHT || stops())) await answerOldest();
      // An answer that failed came first: it stops the loop before this frame's own error.
      const failedAnswer = answers.failed as { error: unknown } | null;
      if (failedAnswer) throw failedAnswer.error;
      if (failure) throw failure.error;
      if (signal?.aborted || message === null) throw cancelled();
      inFlight.push(
        backendCommands.videoExportFrame(message).then(
          (): Answer => ({ ok: true }),
          (error: unknown): Answer => ({ ok: false, error }),
        ),
      );
    }
    await drain();
    const failedAnswer = answers.failed as { error: unknown } | null;
    if (failedAnswer) throw failedAnswer.error;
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
