// The timeline's pointer gestures as pure functions: what a move of the pressed pointer previews
// and what its release makes of it. Drags only preview; a release commits one history step.
import type { DocOp, Shape, TimeSpan } from "../../shared/editor/annotationModel";
import { draggedSpan, draggedTrim, DRAG_THRESHOLD_PX, MIN_SPAN_MS, type SpanPart } from "./timelineLayout";
import { formatTime } from "./timeWarp";

export type TrimEdge = "start" | "end";

/** What was pressed: the ruler or activity lane, a trim handle, an annotation's bar, the speed lane. */
export type PressTarget =
  | { kind: "scrub" }
  | { kind: "trim"; edge: TrimEdge }
  | { kind: "span"; id: string; part: SpanPart; span: TimeSpan }
  | { kind: "range"; a: number; x: number; y: number };

export type Press = PressTarget & { pointerId: number; x0: number; moved: boolean };

export function pressOf(target: PressTarget, pointerId: number, clientX: number): Press {
  return { ...target, pointerId, x0: clientX, moved: false };
}

/** What a drag shows while it lasts. */
export interface Previews {
  trim: { edge: TrimEdge; value: number } | null;
  span: { id: string; start: number; end: number } | null;
  range: { a: number; b: number } | null;
}

export const NO_PREVIEWS: Previews = { trim: null, span: null, range: null };

/** What a move does: a scrub seeks, a trim previews its edge and seeks to it, the others preview. */
export type MoveEffect =
  | { kind: "seek"; t: number }
  | ({ kind: "trim" } & NonNullable<Previews["trim"]>)
  | ({ kind: "span" } & NonNullable<Previews["span"]>)
  | ({ kind: "range" } & NonNullable<Previews["range"]>);

export interface MoveContext {
  /** The stored trim, which a dragged edge keeps its distance from. */
  trim: TimeSpan;
  pxPerMs: number;
  duration: number;
}

/**
 * A move of the pressed pointer to `clientX`, which lies at time `t`: the press as it is now and
 * what the move does; null while a press that has not moved stays within the drag threshold.
 */
export function pressMove(press: Press, clientX: number, t: number, ctx: MoveContext): { press: Press; effect: MoveEffect } | null {
  if (!press.moved && Math.abs(clientX - press.x0) < DRAG_THRESHOLD_PX) return null;
  const moved = press.moved ? press : { ...press, moved: true };
  switch (press.kind) {
    case "scrub":
      return { press: moved, effect: { kind: "seek", t } };
    case "trim":
      return { press: moved, effect: { kind: "trim", edge: press.edge, value: draggedTrim(press.edge, t, ctx.trim) } };
    case "span": {
      const { start, end } = draggedSpan(press.part, press.span, (clientX - press.x0) / ctx.pxPerMs, ctx.duration);
      return { press: moved, effect: { kind: "span", id: press.id, start, end } };
    }
    case "range":
      return { press: moved, effect: { kind: "range", a: press.a, b: t } };
  }
}

/** The previews once a move's effect is shown. */
export function previewed(previews: Previews, effect: MoveEffect): Previews {
  switch (effect.kind) {
    case "seek":
      return previews;
    case "trim":
      return { ...previews, trim: { edge: effect.edge, value: effect.value } };
    case "span":
      return { ...previews, span: { id: effect.id, start: effect.start, end: effect.end } };
    case "range":
      return { ...previews, range: { a: effect.a, b: effect.b } };
  }
}

/** What a release makes of a press. */
export type Release =
  | { kind: "none" }
  | { kind: "commit"; ops: DocOp[]; label: string }
  /** A bar clicked without a drag: it becomes the selection, and the playhead moves into its span. */
  | { kind: "select"; id: string; seek: number | null }
  /** A range dragged on the speed lane: the speed menu opens for it where it was pressed. */
  | { kind: "menu"; x: number; y: number; start: number; end: number };

export interface ReleaseContext {
  /** The stored document's annotations. */
  shapes: readonly Shape[];
  /** The playhead, in recording time. */
  src: number;
  /** The shape with its span changed by a grip; its followed track is fitted to the new span. */
  retime(shape: Shape, start: number, end: number): Shape;
}

export function pressRelease(press: Press, previews: Previews, ctx: ReleaseContext): Release {
  switch (press.kind) {
    case "scrub":
      return { kind: "none" };
    case "trim": {
      const preview = previews.trim;
      if (!press.moved || preview === null) return { kind: "none" };
      const value = Math.round(preview.value);
      const label = `${press.edge === "start" ? "Trim start to " : "Trim end to "}${formatTime(value)}`;
      return { kind: "commit", ops: [{ type: "video", key: "trim", patch: { [press.edge]: value } }], label };
    }
    case "span":
      return spanRelease(press, previews.span, ctx);
    case "range": {
      const r = previews.range;
      if (!press.moved || r === null) return { kind: "none" };
      const start = Math.min(r.a, r.b);
      const end = Math.max(r.a, r.b);
      if (end - start < MIN_SPAN_MS) return { kind: "none" };
      return { kind: "menu", x: press.x, y: press.y, start, end };
    }
  }
}

function spanRelease(press: Press & { kind: "span" }, preview: Previews["span"], ctx: ReleaseContext): Release {
  const shape = ctx.shapes.find((s) => s.id === press.id);
  if (!shape) return { kind: "none" };
  const { start: s, end: e } = press.span;
  if (!press.moved || preview === null) {
    const seek = ctx.src < s || ctx.src >= e ? Math.max(s, Math.min(e - 1, shape.anchor ?? s)) : null;
    return { kind: "select", id: shape.id, seek };
  }
  const start = Math.round(preview.start);
  const end = Math.round(preview.end);
  let after: Shape;
  if (press.part === "body") {
    after = { ...shape, time: { start, end } };
    if (shape.anchor != null) after.anchor = Math.round(shape.anchor + (preview.start - s));
  } else {
    after = ctx.retime(shape, start, end);
  }
  return {
    kind: "commit",
    ops: [{ type: "replace", id: shape.id, after }],
    label: press.part === "body" ? "Move in time" : "Change duration",
  };
}
