// The annotation document, its shapes and ops, and the pure functions that make, repair, query and change it.
// Every function returns the very document it was given when nothing changed: callers detect change by identity.

export interface Background {
  path: string;
  width: number;
  height: number;
}

export interface TimeSpan {
  start: number;
  end: number;
}

interface ShapeBase {
  id: string;
  color: string;
  width: number;
  opacity: number;
  hidden: boolean;
  /** Video editor only. */
  time?: TimeSpan;
  anchor?: number;
  track?: boolean;
  trackingMode?: "screen" | "object";
}

export interface BoxShape extends ShapeBase {
  kind: "rect" | "ellipse";
  x: number;
  y: number;
  w: number;
  h: number;
  /** rect only */
  radius?: number;
}

export interface LineShape extends ShapeBase {
  kind: "line" | "arrow";
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface PenShape extends ShapeBase {
  kind: "pen";
  points: number[];
}

export interface TextShape extends ShapeBase {
  kind: "text";
  x: number;
  y: number;
  text: string;
  fontSize: number;
  fontFamily: string;
  bold: boolean;
  italic: boolean;
  underline: boolean;
}

export interface PixelateShape extends ShapeBase {
  kind: "pixelate";
  x: number;
  y: number;
  w: number;
  h: number;
  seed: string;
}

export interface MarkerShape extends ShapeBase {
  kind: "marker";
  x: number;
  y: number;
  leader?: { x: number; y: number };
}

export type Shape = BoxShape | LineShape | PenShape | TextShape | PixelateShape | MarkerShape;
export type ShapeKind = Shape["kind"];

export interface SpeedSegment {
  id: string;
  start: number;
  end: number;
  speed: number;
}

export interface VideoSettings {
  durationMs: number;
  cursor: { show: boolean; size: number; smoothing: string; hideWhenIdle: boolean; trail: boolean };
  clicks: { show: boolean; leftColor: string; rightColor: string; size: number };
  keys: { show: boolean; mode: string; position: string; size: number };
  speed: { idle: boolean; idleSpeed: number; typing: boolean; showBadge: boolean };
  tracking: { auto: boolean };
  trim: { start: number; end: number };
  segments: SpeedSegment[];
}

export type VideoGroupKey = Exclude<keyof VideoSettings, "durationMs" | "segments">;

export interface AnnotationDoc {
  version: 1;
  background: Background;
  shapes: readonly Shape[];
  markerOrder: readonly string[];
  video?: VideoSettings;
}

export type DocOp =
  | { type: "add"; shape: Shape; index: number }
  | { type: "remove"; id: string }
  | { type: "replace"; id: string; after: Shape }
  | { type: "reorder"; ids: string[] }
  | { type: "renumber"; id: string; position: number }
  | { type: "video"; key: VideoGroupKey; patch: Record<string, unknown> }
  | { type: "segment"; id: string; after: SpeedSegment | null };

export const FONT_FAMILIES = [
  "Segoe UI Variable Text",
  "Segoe UI",
  "Arial",
  "Georgia",
  "Consolas",
  "Segoe Print",
] as const;

export const DEFAULT_FONT_FAMILY: string = FONT_FAMILIES[0];

export const KIND_LABELS: Readonly<Record<ShapeKind, string>> = {
  rect: "Rectangle",
  ellipse: "Ellipse",
  line: "Line",
  arrow: "Arrow",
  pen: "Pen stroke",
  text: "Text",
  pixelate: "Redact",
  marker: "Marker",
};

const ID_LENGTH = 8;
const INDEX_KEY = /^[1-9][0-9]*$/;

/**
 * Eight base-36 digits of a random fraction. A short expansion is padded with its trailing zeros,
 * so every id has the full length; an id for which `taken` holds is drawn again, because a colliding
 * shape id would silently replace a shape and a colliding state id would corrupt the history.
 * Digits alone without a leading zero are drawn again too: such a key is an array index to a
 * JavaScript object, listed before every other key, so a stored history would reopen in another order.
 */
export function newShapeId(taken?: (id: string) => boolean): string {
  for (;;) {
    const digits = Math.random().toString(36).split(".")[1] ?? "";
    const id = digits.slice(0, ID_LENGTH).padEnd(ID_LENGTH, "0");
    if (!INDEX_KEY.test(id) && !taken?.(id)) return id;
  }
}

/** True when `id` already names a shape, marker entry or speed segment of the document. */
export function docUsesId(doc: AnnotationDoc, id: string): boolean {
  return (
    doc.shapes.some((s) => s.id === id) ||
    doc.markerOrder.includes(id) ||
    (doc.video?.segments ?? []).some((s) => s.id === id)
  );
}

export function newRedactSeed(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function newDocument(background: Background): AnnotationDoc {
  return { version: 1, background, shapes: [], markerOrder: [] };
}

export function findShape(doc: AnnotationDoc, id: string): Shape | undefined {
  return doc.shapes.find((s) => s.id === id);
}

export function insertShape(doc: AnnotationDoc, shape: Shape, index?: number): AnnotationDoc {
  const count = doc.shapes.length;
  const k = index === undefined ? count : Math.min(Math.max(index, 0), count);
  const shapes = [...doc.shapes.slice(0, k), shape, ...doc.shapes.slice(k)];
  const markerOrder =
    shape.kind === "marker" && !doc.markerOrder.includes(shape.id)
      ? [...doc.markerOrder, shape.id]
      : doc.markerOrder;
  return { ...doc, shapes, markerOrder };
}

export function removeShapes(doc: AnnotationDoc, ids: readonly string[]): AnnotationDoc {
  const gone = new Set(ids);
  const shapes = doc.shapes.filter((s) => !gone.has(s.id));
  if (shapes.length === doc.shapes.length) return doc;
  return { ...doc, shapes, markerOrder: doc.markerOrder.filter((id) => !gone.has(id)) };
}

export function replaceShape(doc: AnnotationDoc, shape: Shape): AnnotationDoc {
  const at = doc.shapes.findIndex((s) => s.id === shape.id);
  if (at < 0) return doc;
  const shapes = doc.shapes.slice();
  shapes[at] = shape;
  return { ...doc, shapes };
}

export function reorderShapes(doc: AnnotationDoc, ids: readonly string[]): AnnotationDoc {
  const position = new Map<string, number>();
  doc.shapes.forEach((s, i) => {
    if (!position.has(s.id)) position.set(s.id, i);
  });
  // An id listed twice counts once, so no shape can be duplicated or lost.
  const listed = [...new Set(ids)].filter((id) => position.has(id));
  if (listed.length === 0) return doc;
  const slots = listed.map((id) => position.get(id)!).sort((a, b) => a - b);
  const shapes = doc.shapes.slice();
  slots.forEach((slot, k) => {
    shapes[slot] = doc.shapes[position.get(listed[k]!)!]!;
  });
  return shapes.every((s, i) => s === doc.shapes[i]) ? doc : { ...doc, shapes };
}

export function markerNumber(doc: AnnotationDoc, id: string): number {
  return doc.markerOrder.indexOf(id) + 1;
}

export function moveMarker(doc: AnnotationDoc, id: string, n: number): AnnotationDoc {
  const p = doc.markerOrder.indexOf(id);
  if (p < 0) return doc;
  const q = Math.min(Math.max(n - 1, 0), doc.markerOrder.length - 1);
  if (q === p) return doc;
  const markerOrder = doc.markerOrder.filter((m) => m !== id);
  markerOrder.splice(q, 0, id);
  return { ...doc, markerOrder };
}

/** Repairs a stored document: text style defaults, redaction seeds, and the marker numbering. */
export function normalizeDocument(doc: AnnotationDoc): AnnotationDoc {
  let rewritten = false;
  const fixText = doc.shapes.some((s) => s.kind === "text" && s.fontFamily == null);
  const shapes = doc.shapes.map((s): Shape => {
    if (s.kind === "text" && fixText) {
      rewritten = true;
      return {
        ...s,
        fontFamily: s.fontFamily ?? DEFAULT_FONT_FAMILY,
        bold: !!s.bold,
        italic: !!s.italic,
        underline: !!s.underline,
      };
    }
    if (s.kind === "pixelate" && s.seed == null) {
      rewritten = true;
      return { ...s, seed: s.id };
    }
    return s;
  });
  const markerIds = shapes.filter((s) => s.kind === "marker").map((s) => s.id);
  const isMarker = new Set(markerIds);
  const kept = [...new Set(doc.markerOrder.filter((id) => isMarker.has(id)))];
  const listed = new Set(kept);
  const markerOrder = [...kept];
  for (const id of markerIds) {
    if (!listed.has(id)) {
      listed.add(id);
      markerOrder.push(id);
    }
  }
  const sameOrder =
    markerOrder.length === doc.markerOrder.length && markerOrder.every((id, i) => id === doc.markerOrder[i]);
  if (!rewritten && sameOrder) return doc;
  return { ...doc, shapes: rewritten ? shapes : doc.shapes, markerOrder: sameOrder ? doc.markerOrder : markerOrder };
}

export function kindLabel(kind: ShapeKind): string {
  return KIND_LABELS[kind];
}

const LABEL_TEXT_MAX = 24;

export function shapeListLabel(doc: AnnotationDoc, shape: Shape): string {
  if (shape.kind === "marker") return `Marker ${markerNumber(doc, shape.id)}`;
  if (shape.kind === "text") {
    const flat = shape.text.trim().replace(/\s+/g, " ");
    return `Text: ${flat.length > LABEL_TEXT_MAX ? `${flat.slice(0, LABEL_TEXT_MAX)}…` : flat}`;
  }
  return kindLabel(shape.kind);
}

export function patchVideoSettings(
  doc: AnnotationDoc,
  key: VideoGroupKey,
  patch: Record<string, unknown>,
): AnnotationDoc {
  const video = doc.video;
  const group = video?.[key] as Record<string, unknown> | undefined;
  // A key naming no group leaves the document intact.
  if (!video || typeof group !== "object" || group === null) return doc;
  const same = Object.keys(patch).every((k) => JSON.stringify(patch[k]) === JSON.stringify(group[k]));
  if (same) return doc;
  return { ...doc, video: { ...video, [key]: { ...group, ...patch } } };
}

export function setSegment(doc: AnnotationDoc, id: string, after: SpeedSegment | null): AnnotationDoc {
  const video = doc.video;
  if (!video) return doc;
  const at = video.segments.findIndex((s) => s.id === id);
  if (after === null) {
    if (at < 0) return doc;
    return { ...doc, video: { ...video, segments: video.segments.filter((s) => s.id !== id) } };
  }
  if (at >= 0 && JSON.stringify(video.segments[at]) === JSON.stringify(after)) return doc;
  const segments = video.segments.slice();
  if (at >= 0) segments[at] = after;
  else segments.push(after);
  return { ...doc, video: { ...video, segments } };
}

export function applyOp(doc: AnnotationDoc, op: DocOp): { doc: AnnotationDoc; changed: boolean } {
  const next = applyOneOp(doc, op);
  return { doc: next, changed: next !== doc };
}

function applyOneOp(doc: AnnotationDoc, op: DocOp): AnnotationDoc {
  switch (op.type) {
    case "add":
      return findShape(doc, op.shape.id) ? replaceShape(doc, op.shape) : insertShape(doc, op.shape, op.index);
    case "remove":
      return removeShapes(doc, [op.id]);
    case "replace":
      return findShape(doc, op.id) ? replaceShape(doc, op.after) : insertShape(doc, op.after);
    case "reorder":
      return reorderShapes(doc, op.ids);
    case "renumber":
      return moveMarker(doc, op.id, op.position);
    case "video":
      return patchVideoSettings(doc, op.key, op.patch);
    case "segment":
      return setSegment(doc, op.id, op.after);
    default:
      return doc;
  }
}

export function applyOps(doc: AnnotationDoc, ops: readonly DocOp[]): { doc: AnnotationDoc; changed: number } {
  let changed = 0;
  let current = doc;
  for (const op of ops) {
    const result = applyOp(current, op);
    if (result.changed) changed += 1;
    current = result.doc;
  }
  return { doc: current, changed };
}

export function addOps(shapes: readonly Shape[], start: number): DocOp[] {
  return shapes.map((shape, k) => ({ type: "add", shape, index: start + k }));
}

export function removeOps(ids: readonly string[]): DocOp[] {
  return ids.map((id) => ({ type: "remove", id }));
}

export function replaceOps(shapes: readonly Shape[]): DocOp[] {
  return shapes.map((shape) => ({ type: "replace", id: shape.id, after: shape }));
}
