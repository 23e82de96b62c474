// The timeline's geometry and rules as plain functions: the time axis at a zoom, the ruler, the
// clamps of trim and span drags, the speed lane's boxes and menu, and the activity columns.

import type { SpeedSegment, TimeSpan } from "../../shared/editor/annotationModel";
import { formatTime, tickStep, type TimeWarp, type WarpSegment } from "./timeWarp";

/** Blank space at each end of the strip, px. */
export const MARGIN_PX = 14;
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 60;
/** The button zoom factor. */
export const ZOOM_STEP = 1.5;
/** A press becomes a drag once the pointer has gone this far horizontally. */
export const DRAG_THRESHOLD_PX = 3;
/** The shortest annotation span, distance between the trims and speed range. */
export const MIN_SPAN_MS = 100;
/** The width the scroller is taken to have until it is measured. */
export const UNMEASURED_WIDTH = 800;
/** Removed time is shown only above this. */
export const SAVED_BADGE_MIN_MS = 250;
/** Speeds of the menu; 0 is "Cut". */
export const SPEED_CHOICES = [1, 1.5, 2, 4, 8, 16, 0] as const;

export interface TimelineLayout {
  readonly duration: number;
  readonly width: number;
  readonly zoom: number;
  /** CSS px per ms. */
  readonly pxPerMs: number;
  readonly contentWidth: number;
  /** x on the strip of the source time t. */
  xOf(t: number): number;
  /** The source time at x on the strip, within [0, duration]. */
  timeAt(x: number): number;
}

export function timelineLayout(duration: number, width: number, zoom: number): TimelineLayout {
  const d = Math.max(0, duration);
  // An empty recording divides by 1, so its axis is a single point.
  const pxPerMs = Math.max(0.0001, ((width - 2 * MARGIN_PX) * zoom) / Math.max(1, d));
  return {
    duration: d,
    width,
    zoom,
    pxPerMs,
    contentWidth: d * pxPerMs + 2 * MARGIN_PX,
    xOf: (t) => MARGIN_PX + t * pxPerMs,
    timeAt: (x) => Math.min(d, Math.max(0, (x - MARGIN_PX) / pxPerMs)),
  };
}

export function clampZoom(z: number): number {
  return Number.isFinite(z) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z)) : MIN_ZOOM;
}

export function wheelZoom(z: number, deltaY: number): number {
  return clampZoom(z * Math.exp(-0.002 * deltaY));
}

/** The scroll offset at which `t` lies `offset` px from the view's left edge. */
export function scrollKeeping(layout: TimelineLayout, t: number, offset: number): number {
  return Math.max(0, layout.xOf(t) - offset);
}

/**
 * While playing: the scroll offset that brings a playhead at x back into view (at a fifth of the
 * width), or null while it lies in the band from 20 px after the left edge to 40 px before the right.
 */
export function followScroll(x: number, scrollLeft: number, viewWidth: number): number | null {
  if (x >= scrollLeft + 20 && x <= scrollLeft + viewWidth - 40) return null;
  return Math.max(0, x - viewWidth * 0.2);
}

export interface RulerTick {
  t: number;
  x: number;
  text: string;
}

/** A tick's text: "0:05", but "0:02.5". */
export function tickText(t: number): string {
  return formatTime(t).replace(/\.0$/, "");
}

export function rulerTicks(layout: TimelineLayout): RulerTick[] {
  const step = tickStep(layout.pxPerMs);
  const ticks: RulerTick[] = [];
  for (let i = 0; i * step <= layout.duration; i++) {
    const t = i * step;
    ticks.push({ t, x: layout.xOf(t), text: tickText(t) });
  }
  return ticks;
}

/** The edge a trim grip is dragged to: never closer than 100 ms to the other trim. */
export function draggedTrim(edge: "start" | "end", t: number, trim: TimeSpan): number {
  return edge === "start" ? Math.min(t, trim.end - MIN_SPAN_MS) : Math.max(t, trim.start + MIN_SPAN_MS);
}

export type SpanPart = "start" | "end" | "body";

export interface DraggedSpan {
  start: number;
  end: number;
  /** How far a body move shifted the span (0 for a grip). */
  shift: number;
}

/** The span of an annotation pressed at [s, e] after the pointer moved by d ms, within [0, duration]. */
export function draggedSpan(part: SpanPart, span: TimeSpan, d: number, duration: number): DraggedSpan {
  const { start: s, end: e } = span;
  if (part === "start") return { start: Math.max(0, Math.min(e - MIN_SPAN_MS, s + d)), end: e, shift: 0 };
  if (part === "end") return { start: s, end: Math.min(duration, Math.max(s + MIN_SPAN_MS, e + d)), shift: 0 };
  const shift = Math.min(Math.max(d, -s), duration - e);
  return { start: s + shift, end: e + shift, shift };
}

/** The boxes of the speed lane: smart speed, overrides and the user's cuts (the trims are shaded). */
export function laneSegments(warp: TimeWarp): WarpSegment[] {
  return warp.segments.filter(
    (s) => s.kind === "idle" || s.kind === "typing" || s.kind === "user" || (s.kind === "cut" && s.userId !== undefined),
  );
}

/** "2×", "1.5×". */
export function speedText(speed: number): string {
  return `${Number.isInteger(speed) ? speed : speed.toFixed(1)}×`;
}

/** What a box shows inside: nothing when narrow or for typing. */
export function segmentText(segment: WarpSegment, widthPx: number): string {
  if (widthPx <= 26 || segment.kind === "typing") return "";
  return segment.kind === "cut" ? "✂" : speedText(segment.speed);
}

const KIND_TITLES: Readonly<Record<string, string>> = {
  idle: "Idle, fast-forwarded",
  typing: "Typing, pauses compressed",
  cut: "Cut",
  user: "Speed override",
};

export function rangeText(start: number, end: number): string {
  return `${formatTime(start)}–${formatTime(end)}`;
}

export function segmentTitle(segment: WarpSegment): string {
  return `${KIND_TITLES[segment.kind] ?? segment.kind} ${rangeText(segment.start, segment.end)}`;
}

/** The range a box's menu covers: a typing box stands for its whole typing run. */
export function menuRange(segment: WarpSegment, runs: readonly TimeSpan[]): TimeSpan {
  if (segment.kind === "typing") {
    const run = runs.find((r) => segment.start >= r.start && segment.start <= r.end);
    if (run) return { start: run.start, end: run.end };
  }
  return { start: segment.start, end: segment.end };
}

/** The history label of a speed choice over a stored segment. */
export function speedLabel(segment: SpeedSegment): string {
  const what = segment.speed === 0 ? "Cut" : `Speed ${segment.speed}×`;
  return `${what} ${rangeText(segment.start, segment.end)}`;
}

/** The speed menu's fixed position: its left edge at the pointer, kept in the window; its bottom above the pointer. */
export function menuPlacement(x: number, y: number, windowWidth: number, windowHeight: number): { left: number; bottom: number } {
  return { left: Math.max(0, Math.min(x, windowWidth - 220)), bottom: windowHeight - y + 8 };
}

/** Time taken out by trims, cuts and smart speed. */
export function savedMs(trim: TimeSpan, outDuration: number): number {
  return Math.max(0, trim.end - trim.start) - outDuration;
}

/**
 * The activity bars: for each whole-pixel column of the strip, the largest square root of the
 * activity of the frames falling into it.
 */
export function activityColumns(frames: readonly number[], layout: TimelineLayout): Float32Array {
  const columns = new Float32Array(Math.max(1, Math.ceil(layout.contentWidth)));
  for (let i = 0; i + 1 < frames.length; i += 2) {
    const col = Math.floor(layout.xOf(frames[i]!));
    const v = Math.sqrt(Math.max(0, frames[i + 1]!));
    if (col >= 0 && col < columns.length && v > columns[col]!) columns[col] = v;
  }
  return columns;
}
