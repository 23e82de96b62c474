// The recording's input events as the video editor reads them, and the time warp between source time
// (the recording's own clock) and output time (the exported video's clock): trims, the user's speed
// segments and smart speed. Also the small time helpers the editor's other models share.

import type { TimeSpan, VideoSettings } from "../../shared/editor/annotationModel";
import { OUTPUT_FRAME_MS } from "./recordingFormat";

export interface KeyEvent {
  t: number;
  key: string;
  text: string | null;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  win: boolean;
  repeat: boolean;
}

export interface RecordingEvents {
  version: number;
  width: number;
  height: number;
  scale: number;
  durationMs: number;
  /** Pairs t, activity. */
  frames: number[];
  /** Quadruples t, x, y, shape. */
  cursor: number[];
  /** Quintuples t, button, x, y, up. */
  clicks: number[];
  /** Quadruples t, x, y, notches. */
  wheel: number[];
  keys: KeyEvent[];
  /** False when clicks, the wheel and keys could not be recorded at all (a Wayland desktop). */
  input: boolean;
}

export interface ClickRecord {
  t: number;
  button: number;
  x: number;
  y: number;
  /** Release time, −1 when the button was still down at the end. */
  up: number;
}

export type WarpKind = "normal" | "idle" | "typing" | "user" | "cut";

/** A stretch of source time at one speed, before it is laid out on the output axis. */
export interface WarpStretch {
  readonly start: number;
  readonly end: number;
  readonly speed: number;
  readonly kind: WarpKind;
  readonly userId?: string;
}

export interface WarpSegment extends WarpStretch {
  readonly outStart: number;
  readonly outEnd: number;
}

export interface TimeWarp {
  /** Ascending and gapless on both axes, from source 0 and output 0. */
  readonly segments: readonly WarpSegment[];
  readonly duration: number;
  readonly outDuration: number;
  /** The first source time that is played. */
  readonly firstSrc: number;
  segmentAt(t: number): WarpSegment;
  toOut(t: number): number;
  toSrc(o: number): number;
}

export const TYPING_PAUSE_SPEED = 1000;
/**
 * A frame changed more than this fraction of its samples counts as something happening. Tuned on
 * frames of RECORDING_FRAME_RATE: at a faster rate a frame changes less, and this would want tuning again.
 */
export const ACTIVITY_THRESHOLD = 0.002;
export const REACTION_WINDOW_MS = 200;
/** Any change at all shows a keystroke's effect. */
export const REACTION_ACTIVITY = 0;
export const FALLBACK_REACTION_MS = OUTPUT_FRAME_MS;
export const TYPING_RUN_GAP_MS = 1500;
export const TYPING_RUN_MIN_KEYS = 3;
export const TYPING_RUN_TAIL_MS = 300;
export const KEYSTROKE_KEEP_MS = 60;
export const MIN_TYPING_PAUSE_MS = 10;
export const IDLE_GAP_MS = 1000;
export const IDLE_MARGIN_MS = 250;

const LIST_MEMBERS = ["frames", "cursor", "clicks", "wheel", "keys"] as const;
const NUMBER_LISTS = ["frames", "cursor", "clicks", "wheel"] as const;
const NUMBER_MEMBERS = ["version", "width", "height", "scale", "durationMs"] as const;
const KEY_FLAGS = ["ctrl", "alt", "shift", "win", "repeat"] as const;
/** How much longer than the recording the events file may say it lasts (the native side's slack too). */
export const EVENTS_DURATION_SLACK_MS = 1000;

export function emptyRecordingEvents(width: number, height: number, durationMs: number): RecordingEvents {
  return { version: 1, width, height, scale: 1, durationMs, frames: [], cursor: [], clicks: [], wheel: [], keys: [], input: true };
}

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (value === undefined) return "missing";
  if (Array.isArray(value)) return "a list";
  return typeof value === "object" ? "an object" : `a ${typeof value}`;
}

/** What is wrong with one element of "keys", or null when it is a key event. */
function keyProblem(k: unknown): string | null {
  if (typeof k !== "object" || k === null || Array.isArray(k)) return `${kindOf(k)}, not a key event`;
  const key = k as Record<string, unknown>;
  if (typeof key.t !== "number" || !Number.isFinite(key.t)) return `a key event whose "t" is ${kindOf(key.t)}`;
  if (typeof key.key !== "string") return `a key event whose "key" is ${kindOf(key.key)}`;
  if (key.text !== undefined && key.text !== null && typeof key.text !== "string")
    return `a key event whose "text" is ${kindOf(key.text)}`;
  for (const flag of KEY_FLAGS) {
    if (key[flag] !== undefined && typeof key[flag] !== "boolean") return `a key event whose "${flag}" is ${kindOf(key[flag])}`;
  }
  return null;
}

/**
 * Reads the events file over the defaults. A malformed file throws here, naming what is wrong, so the
 * editor can refuse to open it rather than fail later inside a drawing.
 */
export function parseRecordingEvents(json: string, width: number, height: number, durationMs: number): RecordingEvents {
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch (e) {
    throw new Error(`the events file is not JSON: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw new Error(`the events file holds ${kindOf(parsed)}, not an object`);
  }
  const file = parsed as Record<string, unknown>;
  for (const name of LIST_MEMBERS) {
    const list = file[name];
    if (list != null && !Array.isArray(list)) {
      throw new Error(`the events file's "${name}" is ${kindOf(list)}, not a list`);
    }
  }
  for (const name of NUMBER_MEMBERS) {
    const value = file[name];
    if (value !== undefined && (typeof value !== "number" || !Number.isFinite(value))) {
      throw new Error(`the events file's "${name}" is ${kindOf(value)}, not a number`);
    }
  }
  if (file.input !== undefined && typeof file.input !== "boolean") {
    throw new Error(`the events file's "input" is ${kindOf(file.input)}, not true or false`);
  }
  // The editor sizes its cursor path by this duration: it may not outrun the recording.
  const fileDuration = file.durationMs as number | undefined;
  if (fileDuration !== undefined && (fileDuration < 0 || fileDuration > durationMs + EVENTS_DURATION_SLACK_MS)) {
    throw new Error(`the events file's duration of ${fileDuration} ms does not fit the recording's ${durationMs} ms`);
  }
  for (const name of ["width", "height"] as const) {
    const value = file[name] as number | undefined;
    if (value !== undefined && value <= 0) throw new Error(`the events file's "${name}" is ${value}, not a size`);
  }
  for (const name of NUMBER_LISTS) {
    const list = file[name] as unknown[] | null | undefined;
    const bad = list?.findIndex((v) => typeof v !== "number" || !Number.isFinite(v)) ?? -1;
    if (bad >= 0) throw new Error(`the events file's "${name}" holds ${kindOf(list![bad])} at ${bad}, not a number`);
  }
  const keys = (file.keys as unknown[] | null | undefined) ?? [];
  keys.forEach((k, i) => {
    const problem = keyProblem(k);
    if (problem !== null) throw new Error(`the events file's "keys" holds ${problem} at ${i}`);
  });
  const events = { ...emptyRecordingEvents(width, height, durationMs), ...file } as RecordingEvents;
  for (const name of LIST_MEMBERS) {
    if (events[name] == null) (events as unknown as Record<string, unknown[]>)[name] = [];
  }
  return events;
}

export function clickList(events: RecordingEvents): ClickRecord[] {
  const c = events.clicks;
  const out: ClickRecord[] = [];
  for (let i = 0; i + 5 <= c.length; i += 5) {
    out.push({ t: c[i]!, button: c[i + 1]!, x: c[i + 2]!, y: c[i + 3]!, up: c[i + 4]! });
  }
  return out;
}

/** Index of the last record of `stride` numbers whose time is at most t; −1 when there is none. */
export function sampleIndexAt(list: ArrayLike<number>, stride: number, t: number): number {
  let lo = 0;
  let hi = Math.floor(list.length / stride);
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid * stride]! <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

export function activityMoments(events: RecordingEvents): number[] {
  const moments: number[] = [];
  const f = events.frames;
  // The first frame is all change by definition: it is no moment.
  for (let i = 2; i + 1 < f.length; i += 2) {
    if (f[i + 1]! > ACTIVITY_THRESHOLD) moments.push(f[i]!);
  }
  const c = events.clicks;
  for (let i = 0; i + 5 <= c.length; i += 5) {
    moments.push(c[i]!);
    if (c[i + 4]! >= 0) moments.push(c[i + 4]!);
  }
  for (const k of events.keys) moments.push(k.t);
  return moments.sort((a, b) => a - b);
}

/** When the screen first shows a keystroke at t: the first changed frame within the reaction window. */
export function screenReactionTime(events: RecordingEvents, t: number): number {
  const f = events.frames;
  const pairs = f.length >> 1;
  for (let i = sampleIndexAt(f, 2, t) + 1; i < pairs; i++) {
    const ft = f[i * 2]!;
    if (ft > t + REACTION_WINDOW_MS) break;
    if (f[i * 2 + 1]! > REACTION_ACTIVITY) return ft;
  }
  return t + FALLBACK_REACTION_MS;
}

export function isTypingKey(key: KeyEvent): boolean {
  if (key.ctrl || key.alt || key.win) return false;
  return (typeof key.text === "string" && key.text !== "") || key.key === "Backspace" || key.key === "Space";
}

export function typingRuns(events: RecordingEvents): TimeSpan[] {
  const runs: TimeSpan[] = [];
  let first = 0;
  let last = 0;
  let count = 0;
  const close = () => {
    if (count >= TYPING_RUN_MIN_KEYS) runs.push({ start: first, end: last + TYPING_RUN_TAIL_MS });
    count = 0;
  };
  for (const k of events.keys) {
    if (!isTypingKey(k)) {
      close();
      continue;
    }
    if (count > 0 && k.t - last > TYPING_RUN_GAP_MS) close();
    if (count === 0) first = k.t;
    last = k.t;
    count += 1;
  }
  close();
  return runs;
}

function within(t: number, runs: readonly TimeSpan[]): boolean {
  return runs.some((r) => t >= r.start && t <= r.end);
}

/** Smart speed: squeezed typing pauses and fast-forwarded idle stretches, sorted by start. */
export function autoSpeedSegments(events: RecordingEvents, settings: VideoSettings): WarpStretch[] {
  const out: WarpStretch[] = [];
  const runs = settings.speed.typing ? typingRuns(events) : [];
  for (const run of runs) {
    const reactions = events.keys
      .filter((k) => isTypingKey(k) && k.t >= run.start && k.t <= run.end)
      .map((k) => screenReactionTime(events, k.t));
    for (let i = 1; i < reactions.length; i++) {
      const start = reactions[i - 1]! + KEYSTROKE_KEEP_MS;
      const end = reactions[i]!;
      if (end - start > MIN_TYPING_PAUSE_MS) out.push({ start, end, speed: TYPING_PAUSE_SPEED, kind: "typing" });
    }
  }
  const { idle, idleSpeed } = settings.speed;
  if (idle && idleSpeed > 1 && Number.isFinite(idleSpeed) && events.frames.length >= 2) {
    const moments = [0, ...activityMoments(events), settings.durationMs];
    for (let i = 1; i < moments.length; i++) {
      const a = moments[i - 1]!;
      const b = moments[i]!;
      if (b - a < IDLE_GAP_MS || within(a, runs) || within(b, runs)) continue;
      out.push({ start: a + IDLE_MARGIN_MS, end: b - IDLE_MARGIN_MS, speed: idleSpeed, kind: "idle" });
    }
  }
  return out.sort((p, q) => p.start - q.start);
}

/** The list with [a, b) cut out: overlapping entries keep their parts before a and after b. */
export function removeRange<T extends { readonly start: number; readonly end: number }>(
  list: readonly T[],
  a: number,
  b: number,
): T[] {
  const out: T[] = [];
  for (const s of list) {
    if (s.end <= a || s.start >= b) {
      out.push(s);
      continue;
    }
    if (s.start < a) out.push({ ...s, end: a });
    if (s.end > b) out.push({ ...s, start: b });
  }
  return out;
}

function clamp(v: number, lo: number, hi: number): number {
  // NaN falls to the lower bound so one bad stored number cannot poison the whole axis.
  return v >= lo ? (v <= hi ? v : hi) : lo;
}

class Warp implements TimeWarp {
  readonly segments: readonly WarpSegment[];
  readonly duration: number;
  readonly outDuration: number;
  readonly firstSrc: number;

  constructor(segments: WarpSegment[], duration: number) {
    this.segments = Object.freeze(segments.map((s) => Object.freeze(s)));
    this.duration = duration;
    this.outDuration = segments.length > 0 ? segments[segments.length - 1]!.outEnd : 0;
    this.firstSrc = segments.find((s) => s.speed !== 0)?.start ?? 0;
    Object.freeze(this);
  }

  segmentAt(t: number): WarpSegment {
    const segs = this.segments;
    let lo = 0;
    let hi = segs.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (segs[mid]!.start <= t) lo = mid + 1;
      else hi = mid;
    }
    return segs[lo > 0 ? lo - 1 : 0]!;
  }

  toOut(t: number): number {
    const tc = clamp(t, 0, this.duration);
    const s = this.segmentAt(tc);
    if (s.speed === 0) return s.outStart;
    return s.outStart + (clamp(tc, s.start, s.end) - s.start) / s.speed;
  }

  toSrc(o: number): number {
    const segs = this.segments;
    if (segs.length === 0) return 0;
    const oc = clamp(o, 0, this.outDuration);
    let lo = 0;
    let hi = segs.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (segs[mid]!.outStart <= oc) lo = mid + 1;
      else hi = mid;
    }
    let i = lo - 1;
    while (i >= 0 && segs[i]!.speed === 0) i--;
    if (i < 0) return 0;
    const s = segs[i]!;
    return Math.min(s.end, s.start + (oc - s.outStart) * s.speed);
  }
}

function isUsable(s: unknown): s is { id: string; start: number; end: number; speed: number } {
  if (typeof s !== "object" || s === null) return false;
  const { start, end, speed } = s as Record<string, unknown>;
  return (
    typeof start === "number" &&
    typeof end === "number" &&
    typeof speed === "number" &&
    Number.isFinite(speed) &&
    speed >= 0
  );
}

export function buildTimeWarp(events: RecordingEvents, settings: VideoSettings): TimeWarp {
  const n = clamp(settings.durationMs, 0, Infinity);
  const trimStart = clamp(settings.trim.start, 0, n);
  const trimEnd = clamp(settings.trim.end, trimStart, n);

  let auto: WarpStretch[] = autoSpeedSegments(events, settings);

  // A speed that could not lay out (negative, NaN) is left out of the warp, not out of the document.
  const users = (settings.segments ?? [])
    .filter(isUsable)
    .map((s) => ({ id: s.id, start: Math.max(s.start, 0), end: Math.min(s.end, n), speed: s.speed }))
    .filter((s) => s.end > s.start)
    .sort((p, q) => p.start - q.start);

  for (const user of users) auto = removeRange(auto, user.start, user.end);
  let placed: WarpStretch[] = [];
  for (const user of users) {
    placed = removeRange(placed, user.start, user.end);
    const kind = user.speed === 0 ? "cut" : "user";
    placed.push({ start: user.start, end: user.end, speed: user.speed, kind, userId: user.id });
  }

  // Open-ended cuts also drop automatic stretches that an events file longer than the project reaches.
  let all = removeRange(removeRange([...auto, ...placed], -Infinity, trimStart), trimEnd, Infinity);
  if (trimStart > 0) all.push({ start: 0, end: trimStart, speed: 0, kind: "cut" });
  if (trimEnd < n) all.push({ start: trimEnd, end: n, speed: 0, kind: "cut" });
  all = all.sort((p, q) => p.start - q.start);

  const segments: WarpSegment[] = [];
  let c = 0;
  let u = 0;
  const place = (s: WarpStretch, start: number) => {
    const length = s.end - start;
    if (length <= 0) return;
    const outEnd = s.speed === 0 ? u : u + length / s.speed;
    segments.push({ ...s, start, outStart: u, outEnd });
    u = outEnd;
    c = s.end;
  };
  for (const s of all) {
    if (s.start > c) place({ start: c, end: s.start, speed: 1, kind: "normal" }, c);
    place(s, Math.max(s.start, c));
  }
  if (c < n) place({ start: c, end: n, speed: 1, kind: "normal" }, c);
  if (segments.length === 0) segments.push({ start: 0, end: n, speed: 1, kind: "normal", outStart: 0, outEnd: n });
  return new Warp(segments, n);
}

/** Minutes, two-digit seconds and tenths: "1:01.2". Minutes grow past 59. */
export function formatTime(ms: number): string {
  const tenths = Number.isFinite(ms) ? Math.max(0, Math.round(ms / 100)) : 0;
  const minutes = Math.floor(tenths / 600);
  const seconds = Math.floor((tenths % 600) / 10);
  return `${minutes}:${String(seconds).padStart(2, "0")}.${tenths % 10}`;
}

const TICK_STEPS = [100, 250, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000] as const;

/** The shortest ruler step in ms that spans at least minPx pixels. */
export function tickStep(pxPerMs: number, minPx = 70): number {
  for (const step of TICK_STEPS) if (step * pxPerMs >= minPx) return step;
  return 600000;
}
