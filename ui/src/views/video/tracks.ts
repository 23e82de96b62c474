// Tracks of annotations that follow the content under them: which shapes are tracked and with what
// request, how a track's samples move, scale or hide a shape at a source time, the time lens through
// which the editor shows and edits the stored document at the playhead, and which tracks are saved.
import {
  findShape,
  type AnnotationDoc,
  type DocOp,
  type Shape,
  type TimeSpan,
} from "../../shared/editor/annotationModel";
import type { EditorLens } from "../../shared/editor/editorState.svelte";
import type { HistoryTree } from "../../shared/editor/historyTree";
import { shapeBounds, translateShape, type Rectangle, type TextMeasurer } from "../../shared/editor/shapeGeometry";
import type { TrackKey } from "../../shared/types";
import { sampleIndexAt } from "./timeWarp";

export type TrackingMode = "object" | "screen";

/** A flat list of six numbers per sample: time (ms), dx, dy, visible (1 or 0), sx, sy, by rising time. */
export type SampleList = readonly number[];

export type TrackMap = ReadonlyMap<TrackKey, SampleList>;

export interface TrackRequest {
  key: TrackKey;
  anchorMs: number;
  rect: Rectangle;
  startMs: number;
  endMs: number;
  object: boolean;
}

export interface TrackSample {
  dx: number;
  dy: number;
  visible: boolean;
  sx: number;
  sy: number;
}

export const NEUTRAL_SAMPLE: Readonly<TrackSample> = Object.freeze({ dx: 0, dy: 0, visible: true, sx: 1, sy: 1 });

export const SAMPLE_STRIDE = 6;

export const TRACK_GEOMETRY_KEYS = ["x", "y", "w", "h", "x1", "y1", "x2", "y2", "points", "leader"] as const;

/** The box tracked for the head of an arrow or a marker's point: the point alone carries no texture. */
const POINT_BOX_W = 64;
const POINT_BOX_H = 48;

export interface TrackContext {
  /** The playhead's source time, ms. */
  t: number;
  tracks: TrackMap;
  measure: TextMeasurer;
  /** The recording's duration, ms: a shape drawn at the playhead is shown to the end. */
  duration: number;
  /** The `track` value of shapes anchored here that carry none. */
  track: boolean;
}

export function trackingModeOf(shape: Shape): TrackingMode {
  return shape.trackingMode ?? (shape.kind === "ellipse" ? "object" : "screen");
}

export function isTrackedShape(shape: Shape): boolean {
  return shape.track !== false && shape.anchor != null && shape.time != null;
}

/** Math.round takes halves up, towards +∞; adding 0 turns −0 into 0 so keys and rects agree. */
function whole(v: number): number {
  return Math.round(v) + 0;
}

function pointBox(x: number, y: number): Rectangle {
  return { x: x - POINT_BOX_W / 2, y: y - POINT_BOX_H / 2, w: POINT_BOX_W, h: POINT_BOX_H };
}

function trackedBox(shape: Shape, measure: TextMeasurer): Rectangle {
  switch (shape.kind) {
    case "arrow":
      return pointBox(shape.x2, shape.y2);
    case "marker":
      return shape.leader ? pointBox(shape.leader.x, shape.leader.y) : pointBox(shape.x, shape.y);
    default:
      return shapeBounds(shape, measure);
  }
}

export function trackRequestFor(shape: Shape, measure: TextMeasurer): TrackRequest | null {
  if (!isTrackedShape(shape)) return null;
  const box = trackedBox(shape, measure);
  const time = shape.time!;
  const numbers = [box.x, box.y, box.w, box.h, time.start, time.end, shape.anchor!];
  // A broken stored shape gives no request: it is shown unmoved rather than sent as "NaN".
  if (!numbers.every(Number.isFinite)) return null;
  const rect = { x: whole(box.x), y: whole(box.y), w: Math.max(1, whole(box.w)), h: Math.max(1, whole(box.h)) };
  const startMs = whole(time.start);
  const endMs = whole(time.end);
  const anchorMs = whole(shape.anchor!);
  const mode = trackingModeOf(shape);
  const key = `v2:${mode}:${anchorMs}:${rect.x},${rect.y},${rect.w},${rect.h}:${startMs}-${endMs}`;
  return { key, anchorMs, rect, startMs, endMs, object: mode === "object" };
}

/** The requests of a document's shapes by key; shapes with equal keys share one request. */
export function trackRequestsOf(doc: AnnotationDoc, measure: TextMeasurer): Map<TrackKey, TrackRequest> {
  const requests = new Map<TrackKey, TrackRequest>();
  for (const shape of doc.shapes) {
    const request = trackRequestFor(shape, measure);
    if (request && !requests.has(request.key)) requests.set(request.key, request);
  }
  return requests;
}

/** Samples are held, not interpolated; before the first sample the first one holds. */
export function trackSampleAt(samples: SampleList | undefined, t: number): TrackSample {
  if (!samples || samples.length < SAMPLE_STRIDE) return NEUTRAL_SAMPLE;
  const i = Math.max(0, sampleIndexAt(samples, SAMPLE_STRIDE, t)) * SAMPLE_STRIDE;
  return {
    dx: samples[i + 1]!,
    dy: samples[i + 2]!,
    visible: samples[i + 3] !== 0,
    sx: samples[i + 4]!,
    sy: samples[i + 5]!,
  };
}

/** Moves (and scales boxes about their centre) by a sample; `inverse` undoes exactly what the sample did. */
export function applyTrackSample<S extends Shape>(shape: S, sample: TrackSample, inverse = false): S {
  const dx = inverse ? -sample.dx : sample.dx;
  const dy = inverse ? -sample.dy : sample.dy;
  switch (shape.kind) {
    case "rect":
    case "ellipse":
    case "pixelate": {
      const s = inverse ? 1 / sample.sx : sample.sx;
      const t = inverse ? 1 / sample.sy : sample.sy;
      if (dx === 0 && dy === 0 && s === 1 && t === 1) return shape;
      return {
        ...shape,
        x: shape.x + dx + (shape.w * (1 - s)) / 2,
        y: shape.y + dy + (shape.h * (1 - t)) / 2,
        w: shape.w * s,
        h: shape.h * t,
      };
    }
    default:
      return dx === 0 && dy === 0 ? shape : translateShape(shape, dx, dy);
  }
}

/** The end of a time span is exclusive. */
export function isShownAt(shape: Shape, t: number): boolean {
  return shape.time == null || (shape.time.start <= t && t < shape.time.end);
}

/** A tracked shape whose track has not arrived is shown unmoved. */
export function shapeAtTime(shape: Shape, t: number, tracks: TrackMap, measure: TextMeasurer): Shape | null {
  if (!isShownAt(shape, t)) return null;
  const request = trackRequestFor(shape, measure);
  if (request === null) return shape;
  const sample = trackSampleAt(tracks.get(request.key), t);
  return sample.visible ? applyTrackSample(shape, sample) : null;
}

/** The very document when every shape is shown unchanged, so identity keeps meaning "unchanged". */
export function docAtTime(doc: AnnotationDoc, t: number, tracks: TrackMap, measure: TextMeasurer): AnnotationDoc {
  const shapes: Shape[] = [];
  let changed = false;
  for (const shape of doc.shapes) {
    const shown = shapeAtTime(shape, t, tracks, measure);
    if (shown !== shape) changed = true;
    if (shown !== null) shapes.push(shown);
  }
  return changed ? { ...doc, shapes } : doc;
}

export function sameGeometry(a: Shape, b: Shape): boolean {
  const ra = a as unknown as Record<string, unknown>;
  const rb = b as unknown as Record<string, unknown>;
  return TRACK_GEOMETRY_KEYS.every((k) => JSON.stringify(ra[k]) === JSON.stringify(rb[k]));
}

/** The shape anchored at the playhead: its geometry is right at context.t. */
export function anchorShapeAt<S extends Shape>(shape: S, context: Pick<TrackContext, "t" | "duration" | "track">): S {
  return {
    ...shape,
    anchor: context.t,
    time: shape.time ?? { start: context.t, end: context.duration },
    track: shape.track ?? context.track,
  };
}

/** Sets or leaves out an optional member, so an absent one stays absent in the stored shape. */
function withMember<S extends Shape, K extends "anchor" | "time" | "track">(shape: S, key: K, value: S[K] | undefined): S {
  if (value !== undefined) return { ...shape, [key]: value };
  if (!(key in shape)) return shape;
  const copy = { ...shape };
  delete copy[key];
  return copy;
}

function unviewReplace(after: Shape, baseDoc: AnnotationDoc, context: TrackContext): Shape {
  const base = findShape(baseDoc, after.id);
  const shown = base && shapeAtTime(base, context.t, context.tracks, context.measure);
  // Moved, resized or reshaped on the view: the geometry the user sees is right at the playhead.
  if (!base || !shown || !sameGeometry(after, shown)) return anchorShapeAt(after, context);
  const request = trackRequestFor(base, context.measure);
  const sample = request ? trackSampleAt(context.tracks.get(request.key), context.t) : NEUTRAL_SAMPLE;
  let stored = applyTrackSample(after, sample, true);
  stored = withMember(stored, "anchor", base.anchor);
  stored = withMember(stored, "time", after.time ?? base.time);
  return withMember(stored, "track", after.track ?? base.track);
}

/** Maps edits made on the view at context.t back onto the stored document. */
export function unviewTrackedOps(ops: readonly DocOp[], baseDoc: AnnotationDoc, context: TrackContext): DocOp[] {
  const view = docAtTime(baseDoc, context.t, context.tracks, context.measure);
  return ops.map((op): DocOp => {
    switch (op.type) {
      case "add": {
        const next = view.shapes[op.index];
        const at = next ? baseDoc.shapes.findIndex((s) => s.id === next.id) : -1;
        return { ...op, index: at < 0 ? baseDoc.shapes.length : at, shape: anchorShapeAt(op.shape, context) };
      }
      case "replace":
        return { ...op, after: unviewReplace(op.after, baseDoc, context) };
      default:
        return op;
    }
  });
}

/** New time span; an anchor left outside moves to the nearest moment inside, with the track's geometry there. */
export function retimeShape<S extends Shape>(shape: S, start: number, end: number, tracks: TrackMap, measure: TextMeasurer): S {
  const time: TimeSpan = { start, end };
  const retimed: S = { ...shape, time };
  const anchor = shape.anchor;
  if (anchor == null || (start <= anchor && anchor <= end)) return retimed;
  const next = Math.max(start, Math.min(end - 1, anchor));
  // The request of the shape before the change: its track is the one that knows where it goes.
  const request = trackRequestFor(shape, measure);
  const sample = trackSampleAt(request ? tracks.get(request.key) : undefined, next);
  const moved = sample.visible ? applyTrackSample(retimed, sample) : retimed;
  return { ...moved, anchor: next };
}

/** Where the lens reads tracks, measurer and duration; read at every call, so later tracks show. */
export interface TrackSource {
  readonly tracks: TrackMap;
  readonly measure: TextMeasurer;
  readonly duration: number;
}

/** The editor's lens: the stored document as shown at the playhead, and edits on it mapped back. */
export function trackingLens(source: TrackSource, playhead: () => number): EditorLens {
  return {
    view: (doc) => docAtTime(doc, playhead(), source.tracks, source.measure),
    unview: (ops, baseDoc) =>
      unviewTrackedOps(ops, baseDoc, {
        t: playhead(),
        tracks: source.tracks,
        measure: source.measure,
        duration: source.duration,
        track: baseDoc.video?.tracking?.auto ?? true,
      }),
  };
}

/** The tracks worth saving: those of a shape in the document of any history node, every branch included. */
export function tracksToSave(
  tree: HistoryTree,
  tracks: TrackMap,
  measure: TextMeasurer,
): Record<TrackKey, SampleList> {
  const used = new Set<TrackKey>();
  for (const node of tree.nodes.values()) {
    for (const shape of node.doc.shapes) {
      const request = trackRequestFor(shape, measure);
      if (request) used.add(request.key);
    }
  }
  const out: Record<TrackKey, SampleList> = {};
  for (const [key, samples] of tracks) if (used.has(key)) out[key] = samples;
  return out;
}
