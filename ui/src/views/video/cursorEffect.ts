// The cursor the video editor draws over the frames from the logged samples: de-jittered, optionally
// smoothed by a spring precomputed once over the whole recording, hidden while it rests, dipping on
// clicks, with an optional motion trail. Per frame only cheap lookups run, so the preview and the
// export draw the same cursor for the same source time.
import type { VideoSettings } from "../../shared/editor/annotationModel";
import { INK_MARGIN, inkBox, type Context2D } from "../../shared/editor/shapeRenderer";
import type { Rect } from "../../shared/types";
import { clickList, sampleIndexAt, type ClickRecord, type RecordingEvents } from "./timeWarp";

/** Indexed by the shape code of the cursor samples. */
export const CURSOR_SHAPES = [
  "arrow",
  "hand",
  "ibeam",
  "wait",
  "appstarting",
  "crosshair",
  "move",
  "ew",
  "ns",
  "nwse",
  "nesw",
  "no",
  "help",
  "pen",
  "other",
] as const;
export type CursorKind = (typeof CURSOR_SHAPES)[number];

export const CURSOR_STEP_MS = 1000 / 60;
export const CLICK_APPROACH_MS = 175;
export const IDLE_HIDE_MS = 2000;
export const IDLE_FADE_OUT_MS = 400;
export const IDLE_FADE_IN_MS = 250;
export const MOVE_THRESHOLD = 2;
export const CLICK_PRESS_MS = 130;
/** Steps shorter than this fraction of the recording's width may be wobble. */
export const JITTER_FRACTION = 0.015;
export const JITTER_WINDOW_MS = 100;
export const CURSOR_BASE_SIZE = 22;
export const DRAWING_UNIT_HEIGHT = 19;
export const TRAIL_MS = 250;
export const TRAIL_PIECES = 16;

export interface Spring {
  readonly stiffness: number;
  readonly mass: number;
  readonly damping: number;
}

export const SPRING_PRESETS: Readonly<Record<"smooth" | "silky", Spring>> = Object.freeze({
  smooth: Object.freeze({ stiffness: 470, mass: 3, damping: 70 }),
  silky: Object.freeze({ stiffness: 200, mass: 2.25, damping: 40 }),
});
/** Pulls the cursor onto the click point in the last moments before a click. */
export const APPROACH_SPRING: Spring = Object.freeze({ stiffness: 530, mass: 1, damping: 40 });
/** Follows drags closely while a button is down. */
export const HELD_SPRING: Spring = Object.freeze({ stiffness: 1000, mass: 1, damping: 40 });
const SUB_STEPS = 4;

/** Precomputed cursor position every CURSOR_STEP_MS; never changed once built. */
export interface CursorPath {
  readonly x: Readonly<Float32Array>;
  readonly y: Readonly<Float32Array>;
  readonly duration: number;
  /** De-jittered samples t, x, y, shape. */
  readonly raw: readonly number[];
  /** Sorted by press time. */
  readonly clicks: readonly Readonly<ClickRecord>[];
  /** Ascending times at which the cursor moved or a button was pressed. */
  readonly moves: readonly number[];
}

export interface CursorState {
  x: number;
  y: number;
  kind: CursorKind;
  alpha: number;
  scale: number;
}

export type CursorDrawing = (ctx: Context2D, t: number) => void;

export function smoothstep(x: number): number {
  const c = Math.min(1, Math.max(0, x));
  return c * c * (3 - 2 * c);
}

/**
 * Flattens the small back-and-forth of a hand resting on the mouse: a sample whose steps in and out
 * point against each other, are both shorter than the threshold and span at most 100 ms takes the
 * position of the sample before it. Times and shapes stay as recorded.
 */
export function dejitterCursor(samples: readonly number[], threshold: number): number[] {
  const n = Math.floor(samples.length / 4);
  const out = samples.slice(0, n * 4);
  if (!(threshold > 0)) return out;
  const limit = threshold * threshold;
  for (let i = 1; i + 1 < n; i++) {
    const p = 4 * (i - 1);
    const q = 4 * i;
    const r = 4 * (i + 1);
    const ax = out[q + 1]! - out[p + 1]!;
    const ay = out[q + 2]! - out[p + 2]!;
    const bx = out[r + 1]! - out[q + 1]!;
    const by = out[r + 2]! - out[q + 2]!;
    if (
      ax * bx + ay * by < 0 &&
      ax * ax + ay * ay < limit &&
      bx * bx + by * by < limit &&
      out[r]! - out[p]! <= JITTER_WINDOW_MS
    ) {
      out[q + 1] = out[p + 1]!;
      out[q + 2] = out[p + 2]!;
    }
  }
  return out;
}

/** Writes the recorded position at t, linearly interpolated between samples, into out. */
function rawInto(samples: readonly number[], t: number, out: number[]): void {
  const n = Math.floor(samples.length / 4);
  if (n === 0) {
    out[0] = 0;
    out[1] = 0;
    return;
  }
  const i = sampleIndexAt(samples, 4, t);
  if (i < 0 || i >= n - 1) {
    const j = i < 0 ? 0 : 4 * (n - 1);
    out[0] = samples[j + 1]!;
    out[1] = samples[j + 2]!;
    return;
  }
  const a = 4 * i;
  const b = a + 4;
  const span = samples[b]! - samples[a]!;
  const f = span > 0 ? (t - samples[a]!) / span : 0;
  out[0] = samples[a + 1]! + (samples[b + 1]! - samples[a + 1]!) * f;
  out[1] = samples[a + 2]! + (samples[b + 2]! - samples[a + 2]!) * f;
}

export function interpolateRawCursor(samples: readonly number[], t: number): [number, number] {
  const out = [0, 0];
  rawInto(samples, t, out);
  return [out[0]!, out[1]!];
}

/** Both inputs are in time order, so the two lists are merged rather than sorted. */
function cursorMoves(raw: readonly number[], clicks: readonly ClickRecord[]): number[] {
  const moves: number[] = [];
  let c = 0;
  const limit = MOVE_THRESHOLD * MOVE_THRESHOLD;
  for (let i = 4; i + 4 <= raw.length; i += 4) {
    const dx = raw[i + 1]! - raw[i - 3]!;
    const dy = raw[i + 2]! - raw[i - 2]!;
    if (!(dx * dx + dy * dy > limit)) continue;
    while (c < clicks.length && clicks[c]!.t <= raw[i]!) moves.push(clicks[c++]!.t);
    moves.push(raw[i]!);
  }
  while (c < clicks.length) moves.push(clicks[c++]!.t);
  return moves;
}

function springFor(smoothing: string): Spring | null {
  if (smoothing === "off") return null;
  if (smoothing === "smooth" || smoothing === "silky") return SPRING_PRESETS[smoothing];
  throw new Error(`unknown cursor smoothing "${smoothing}" (expected "off", "smooth" or "silky")`);
}

/**
 * Runs once per recording and smoothing mode. The spring's target runs ahead of the recorded cursor
 * by the spring's own lag, so steady motion stays on the recorded path while corners and jitter are
 * rounded off; before a click the target is the click point, so the cursor lands where it clicked.
 */
export function buildCursorPath(events: RecordingEvents, smoothing: string): CursorPath {
  const duration = events.durationMs;
  if (typeof duration !== "number" || !Number.isFinite(duration) || duration < 0) {
    throw new Error(`the recording's duration is ${String(duration)}, not a time in milliseconds`);
  }
  const preset = springFor(smoothing);
  const raw = dejitterCursor(events.cursor, JITTER_FRACTION * events.width);
  const clicks = clickList(events)
    .map((c) => Object.freeze({ ...c }))
    .sort((a, b) => a.t - b.t);
  const length = Math.max(1, Math.ceil(duration / CURSOR_STEP_MS) + 1);
  const xs = new Float32Array(length);
  const ys = new Float32Array(length);
  const at = [0, 0];
  if (preset === null || raw.length < 4) {
    for (let k = 0; k < length; k++) {
      rawInto(raw, (k * 1000) / 60, at);
      xs[k] = at[0]!;
      ys[k] = at[1]!;
    }
  } else {
    rawInto(raw, 0, at);
    let px = at[0]!;
    let py = at[1]!;
    let vx = 0;
    let vy = 0;
    const dt = CURSOR_STEP_MS / SUB_STEPS / 1000;
    let next = 0; // first click at or after t
    let pressed = 0; // first click pressed after t
    let heldUntil = -Infinity; // latest release of the clicks pressed so far
    for (let k = 0; k < length; k++) {
      // Exact entry times: k × CURSOR_STEP_MS would put the entry at 1000 ms a hair after a click there.
      const t = (k * 1000) / 60;
      while (next < clicks.length && clicks[next]!.t < t) next++;
      while (pressed < clicks.length && clicks[pressed]!.t <= t) {
        const up = clicks[pressed]!.up;
        heldUntil = Math.max(heldUntil, up === -1 ? Infinity : up);
        pressed++;
      }
      const n = clicks[next];
      const approaching = n !== undefined && n.t - t <= CLICK_APPROACH_MS;
      const spring = heldUntil >= t ? HELD_SPRING : approaching ? APPROACH_SPRING : preset;
      let ahead = (spring.damping / spring.stiffness) * 1000;
      if (n !== undefined && t + ahead > n.t) ahead = Math.max(0, n.t - t);
      let tx: number;
      let ty: number;
      if (approaching) {
        tx = n.x;
        ty = n.y;
      } else {
        rawInto(raw, t + ahead, at);
        tx = at[0]!;
        ty = at[1]!;
      }
      const { stiffness, damping, mass } = spring;
      for (let s = 0; s < SUB_STEPS; s++) {
        vx += ((stiffness * (tx - px) - damping * vx) / mass) * dt;
        vy += ((stiffness * (ty - py) - damping * vy) / mass) * dt;
        px += vx * dt;
        py += vy * dt;
      }
      xs[k] = px;
      ys[k] = py;
    }
  }
  return Object.freeze({
    x: xs,
    y: ys,
    duration,
    raw: Object.freeze(raw),
    clicks: Object.freeze(clicks),
    moves: Object.freeze(cursorMoves(raw, clicks)),
  });
}

/** Writes the path's position at t into out (a new pair when none is given) and returns it. */
export function cursorPathAt(path: CursorPath, t: number, out: number[] = [0, 0]): number[] {
  const last = path.x.length - 1;
  const f = Math.min(last, Math.max(0, (t * 60) / 1000)) || 0;
  const i = Math.floor(f);
  const j = Math.min(last, i + 1);
  const w = f - i;
  out[0] = path.x[i]! + (path.x[j]! - path.x[i]!) * w;
  out[1] = path.y[i]! + (path.y[j]! - path.y[i]!) * w;
  return out;
}

/** Index of the last time at most t in an ascending list, −1 when there is none. */
function lastAtOrBefore(times: readonly number[], t: number): number {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (times[mid]! <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

/**
 * Full visibility for IDLE_HIDE_MS after the last move, fading out over IDLE_FADE_OUT_MS, and
 * fading back in over the IDLE_FADE_IN_MS before the next move. The start counts as a move.
 */
export function idleVisibility(moves: readonly number[], t: number): number {
  const i = lastAtOrBefore(moves, t);
  const a = i < 0 ? 0 : moves[i]!;
  const b = moves[i + 1];
  const after = 1 - smoothstep((t - a - IDLE_HIDE_MS) / IDLE_FADE_OUT_MS);
  const before = b === undefined ? 0 : 1 - smoothstep((b - t) / IDLE_FADE_IN_MS);
  return Math.max(after, before);
}

function pressScale(clicks: readonly ClickRecord[], t: number): number {
  let scale = 1;
  for (const c of clicks) {
    if (c.t > t) break;
    const end = c.up === -1 ? Infinity : Math.max(c.up, c.t + CLICK_PRESS_MS);
    if (t <= end) scale = Math.min(scale, 1 - 0.2 * smoothstep((t - c.t) / CLICK_PRESS_MS));
    else if (t - end <= CLICK_PRESS_MS) scale = Math.min(scale, 0.8 + 0.2 * smoothstep((t - end) / CLICK_PRESS_MS));
  }
  return scale;
}

const statePoint = [0, 0];

export function cursorStateAt(
  path: CursorPath,
  cursorSettings: Pick<VideoSettings["cursor"], "hideWhenIdle">,
  t: number,
): CursorState {
  cursorPathAt(path, t, statePoint);
  const raw = path.raw;
  const i = Math.max(0, sampleIndexAt(raw, 4, t));
  const code = raw.length >= 4 ? raw[4 * i + 3]! : 0;
  let alpha = code === -1 ? 0 : 1;
  if (cursorSettings.hideWhenIdle && alpha === 1) alpha = idleVisibility(path.moves, t);
  return {
    x: statePoint[0]!,
    y: statePoint[1]!,
    kind: CURSOR_SHAPES[Math.max(0, code)] ?? "arrow",
    alpha,
    scale: pressScale(path.clicks, t),
  };
}

/** Factor from drawing units to recording pixels: the arrow is 22 × size px high unscaled. */
export function cursorDrawScale(
  cursorSettings: Pick<VideoSettings["cursor"], "size">,
  eventsScale?: number | null,
): number {
  const s = typeof eventsScale === "number" && Number.isFinite(eventsScale) && eventsScale > 0 ? eventsScale : 1;
  return (CURSOR_BASE_SIZE * s * cursorSettings.size) / DRAWING_UNIT_HEIGHT;
}

const trailPoint = [0, 0];
const trailFrom = [0, 0];

/**
 * The smoothed path over the last 250 ms, wider and brighter towards the cursor. Answers the box
 * that holds it, or null when it is not drawn.
 */
export function drawCursorTrail(
  ctx: Context2D,
  path: CursorPath,
  t: number,
  lineWidth: number,
  alpha: number,
): Rect | null {
  if (!(alpha > 0.01)) return null;
  ctx.save();
  ctx.lineCap = "round";
  cursorPathAt(path, t - TRAIL_MS, trailFrom);
  let x0 = trailFrom[0]!;
  let y0 = trailFrom[1]!;
  let x1 = x0;
  let y1 = y0;
  for (let s = 1; s <= TRAIL_PIECES; s++) {
    cursorPathAt(path, t - TRAIL_MS + (TRAIL_MS * s) / TRAIL_PIECES, trailPoint);
    ctx.beginPath();
    ctx.moveTo(trailFrom[0]!, trailFrom[1]!);
    ctx.lineTo(trailPoint[0]!, trailPoint[1]!);
    ctx.strokeStyle = `rgba(255,255,255,${(0.55 * (s / TRAIL_PIECES) * alpha).toFixed(3)})`;
    ctx.lineWidth = lineWidth * (0.25 + (0.75 * s) / TRAIL_PIECES);
    ctx.stroke();
    trailFrom[0] = trailPoint[0]!;
    trailFrom[1] = trailPoint[1]!;
    x0 = Math.min(x0, trailPoint[0]!);
    y0 = Math.min(y0, trailPoint[1]!);
    x1 = Math.max(x1, trailPoint[0]!);
    y1 = Math.max(y1, trailPoint[1]!);
  }
  ctx.restore();
  // Round caps reach half the widest piece past the ends.
  return inkBox(x0, y0, x1, y1, Math.abs(lineWidth) / 2 + INK_MARGIN);
}

/**
 * Every drawing with its outline lies in this box, in drawing units around the hot spot: the
 * arrow and hand reach 19 down, the busy arrow's spinner 20, the double arrows 10 every way.
 */
const CURSOR_UNITS = { left: -12, top: -12, right: 20, bottom: 22 };
/** The drop shadow's blur (2) twice over and its offset (1), in canvas pixels. */
const CURSOR_SHADOW_REACH = 5;

/** Paints the cursor; answers the box that holds it, or null when it is not drawn. */
export function drawCursor(ctx: Context2D, state: CursorState, factor: number, t: number): Rect | null {
  if (!(state.alpha > 0.01)) return null;
  ctx.save();
  ctx.globalAlpha *= state.alpha;
  ctx.translate(state.x, state.y);
  ctx.scale(factor * state.scale, factor * state.scale);
  (CURSOR_DRAWINGS[state.kind] ?? CURSOR_DRAWINGS.arrow)(ctx, t);
  ctx.restore();
  const k = Math.abs(factor * state.scale);
  const { left, top, right, bottom } = CURSOR_UNITS;
  const { x, y } = state;
  return inkBox(x + k * left, y + k * top, x + k * right, y + k * bottom, CURSOR_SHADOW_REACH + INK_MARGIN);
}

// The drawings, in units of a cursor about 19 high, with the hot spot at the origin.

type PathBuilder = (ctx: Context2D) => void;

function polygon(...points: number[]): PathBuilder {
  return (c) => {
    c.moveTo(points[0]!, points[1]!);
    for (let i = 2; i < points.length; i += 2) c.lineTo(points[i]!, points[i + 1]!);
    c.closePath();
  };
}

function roundRect(x: number, y: number, w: number, h: number, r: number): PathBuilder {
  return (c) => c.roundRect(x, y, w, h, r);
}

function setShadow(ctx: Context2D): void {
  ctx.shadowColor = "rgba(0,0,0,0.35)";
  ctx.shadowBlur = 2;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 1;
}

function clearShadow(ctx: Context2D): void {
  ctx.shadowColor = "rgba(0,0,0,0)";
  ctx.shadowBlur = 0;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 0;
}

/** Every path stroked black, then every path filled white, so the outline shows only at the rim. */
function outlineThenFill(ctx: Context2D, paths: readonly PathBuilder[]): void {
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  ctx.strokeStyle = "#000";
  ctx.lineWidth = 1.6;
  for (const p of paths) {
    ctx.beginPath();
    p(ctx);
    ctx.stroke();
  }
  ctx.fillStyle = "#fff";
  for (const p of paths) {
    ctx.beginPath();
    p(ctx);
    ctx.fill();
  }
}

function doubleStroke(ctx: Context2D, path: PathBuilder, outer: number, inner: number): void {
  for (const [style, width] of [
    ["#fff", outer],
    ["#000", inner],
  ] as const) {
    ctx.beginPath();
    path(ctx);
    ctx.strokeStyle = style;
    ctx.lineWidth = width;
    ctx.stroke();
  }
}

const ARROW = polygon(0, 0, 0, 16.5, 4, 12.8, 6.8, 19, 9.2, 18, 6.5, 11.9, 11.6, 11.6);
const HAND: readonly PathBuilder[] = [
  roundRect(3.6, 0, 3.4, 12, 1.7),
  roundRect(6.6, 6.2, 3.1, 7, 1.55),
  roundRect(9.3, 7, 3, 6.5, 1.5),
  roundRect(11.9, 8, 2.8, 6, 1.4),
  roundRect(3.6, 9.5, 11.1, 9.5, 3.5),
  (c) => {
    c.moveTo(4.6, 16.5);
    c.lineTo(0.8, 11.6);
    c.arc(1.9, 10.6, 1.5, 0.8 * Math.PI, 1.9 * Math.PI);
    c.lineTo(4.8, 12.5);
    c.closePath();
  },
];
const DOUBLE_ARROW = polygon(-10, 0, -5, -5, -5, -2, 5, -2, 5, -5, 10, 0, 5, 5, 5, 2, -5, 2, -5, 5);
const IBEAM: PathBuilder = (c) => {
  c.moveTo(-3, -9);
  c.quadraticCurveTo(0, -9, 0, -7);
  c.quadraticCurveTo(0, -9, 3, -9);
  c.moveTo(0, -7);
  c.lineTo(0, 7);
  c.moveTo(-3, 9);
  c.quadraticCurveTo(0, 9, 0, 7);
  c.quadraticCurveTo(0, 9, 3, 9);
};
const CROSSHAIR: PathBuilder = (c) => {
  c.moveTo(-9, 0);
  c.lineTo(9, 0);
  c.moveTo(0, -9);
  c.lineTo(0, 9);
};
const NO_ENTRY: PathBuilder = (c) => {
  c.arc(0, 0, 7, 0, 2 * Math.PI);
  c.moveTo(-5, -5);
  c.lineTo(5, 5);
};

function arrow(ctx: Context2D): void {
  setShadow(ctx);
  outlineThenFill(ctx, [ARROW]);
}

/** One turn per second of source time, so it spins fast in fast-forwarded stretches. */
function spinner(ctx: Context2D, r: number, t: number): void {
  const a = (t / 1000) * 2 * Math.PI;
  ctx.lineCap = "round";
  ctx.beginPath();
  ctx.arc(0, 0, r, 0, 2 * Math.PI);
  ctx.strokeStyle = "rgba(255,255,255,0.9)";
  ctx.lineWidth = 0.55 * r;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(0, 0, r, a, a + 1.2 * Math.PI);
  ctx.strokeStyle = "#0a84ff";
  ctx.lineWidth = 0.32 * r;
  ctx.stroke();
}

function doubleArrow(ctx: Context2D, angle: number): void {
  ctx.rotate(angle);
  outlineThenFill(ctx, [DOUBLE_ARROW]);
}

/** Each drawing leaves the context as it found it. */
function isolated(draw: CursorDrawing): CursorDrawing {
  return (ctx, t) => {
    ctx.save();
    draw(ctx, t);
    ctx.restore();
  };
}

const arrowDrawing = isolated(arrow);

export const CURSOR_DRAWINGS: Readonly<Record<CursorKind, CursorDrawing>> = Object.freeze({
  arrow: arrowDrawing,
  help: arrowDrawing,
  pen: arrowDrawing,
  other: arrowDrawing,
  hand: isolated((ctx) => {
    ctx.translate(-5.2, 0);
    setShadow(ctx);
    outlineThenFill(ctx, HAND);
  }),
  ibeam: isolated((ctx) => {
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    doubleStroke(ctx, IBEAM, 3.4, 1.5);
  }),
  wait: isolated((ctx, t) => spinner(ctx, 7, t)),
  appstarting: isolated((ctx, t) => {
    arrow(ctx);
    clearShadow(ctx);
    ctx.translate(13, 15);
    spinner(ctx, 4, t);
  }),
  crosshair: isolated((ctx) => {
    ctx.lineCap = "butt";
    doubleStroke(ctx, CROSSHAIR, 3, 1.2);
  }),
  ew: isolated((ctx) => doubleArrow(ctx, 0)),
  ns: isolated((ctx) => doubleArrow(ctx, Math.PI / 2)),
  nwse: isolated((ctx) => doubleArrow(ctx, Math.PI / 4)),
  nesw: isolated((ctx) => doubleArrow(ctx, -Math.PI / 4)),
  move: isolated((ctx) => {
    doubleArrow(ctx, 0);
    ctx.rotate(Math.PI / 2);
    doubleArrow(ctx, 0);
  }),
  no: isolated((ctx) => {
    ctx.lineCap = "butt";
    doubleStroke(ctx, NO_ENTRY, 4.4, 2.2);
  }),
});
