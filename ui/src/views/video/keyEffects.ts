// The click rings and the keystroke overlay: which key caps a recording's keys turn into, which
// labels show at an output time, and how the dark key panel and a ring are painted. Both overlays
// run on output time, so a label or a ring lasts as long however fast its stretch is played.
import { fontString, INK_MARGIN, inkBox, type Context2D } from "../../shared/editor/shapeRenderer";
import type { Rect } from "../../shared/types";
import { effectScale, roundRectPath, type EffectInputs } from "./effects";
import { isTypingKey, type ClickRecord, type KeyEvent } from "./timeWarp";

export const COMBO_REPEAT_MS = 1200;
/** A label's life after its last key (output time), and the longest pause inside typed text (source time). */
export const KEY_HOLD_MS = 1000;
export const KEY_FADE_IN_MS = 100;
export const KEY_FADE_OUT_MS = 150;
/** In code points, so the tail never splits a surrogate pair. */
export const KEY_TEXT_MAX = 28;
export const KEY_LABELS_MAX = 3;
export const CLICK_RING_MS = 600;

/** Keys that show as a combination even without a modifier. */
export const COMBO_KEYS: readonly string[] = Object.freeze([
  "Enter",
  "Tab",
  "Escape",
  "ArrowLeft",
  "ArrowRight",
  "ArrowUp",
  "ArrowDown",
  "PageUp",
  "PageDown",
  "Home",
  "End",
  "Delete",
  "Insert",
]);

export const KEY_LABELS: Readonly<Record<string, string>> = Object.freeze({
  Enter: "⏎ Enter",
  Tab: "Tab ⇥",
  Escape: "Esc",
  Backspace: "⌫",
  Delete: "Del",
  Space: "Space",
  Insert: "Ins",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  PageUp: "PgUp",
  PageDown: "PgDn",
  CapsLock: "Caps",
});

export type KeyOverlayKind = "combo" | "text";

export interface KeyTextStep {
  readonly t: number;
  /** The label's text as it stood after this key. */
  readonly text: string;
}

/** One label of the keystroke overlay; frozen once built. Times are source ms. */
export interface KeyOverlayItem {
  readonly kind: KeyOverlayKind;
  readonly start: number;
  readonly last: number;
  /** A combination's caps, modifiers first; empty for text. */
  readonly caps: readonly string[];
  /** Presses in a row of a combination; 1 for text. */
  readonly count: number;
  readonly steps: readonly KeyTextStep[];
}

export interface VisibleKeyLabel {
  readonly item: KeyOverlayItem;
  readonly alpha: number;
  readonly caps: readonly string[];
}

/** What the panel is drawn from: the recording's size, the settings, the warp and the items. */
export type KeystrokeInputs = Pick<EffectInputs, "events" | "settings" | "warp" | "keys">;

export interface KeyCapBox {
  readonly x: number;
  readonly w: number;
  readonly text: string;
  /** False for the count cap, which is drawn as bare text. */
  readonly face: boolean;
  readonly alpha: number;
}

/** The panel in recording pixels; every cap spans capTop to capTop + capHeight. */
export interface KeyPanelLayout {
  readonly x: number;
  readonly y: number;
  readonly w: number;
  readonly h: number;
  readonly capTop: number;
  readonly capHeight: number;
  /** The panel's opacity: that of its most visible label. */
  readonly alpha: number;
  readonly caps: readonly KeyCapBox[];
}

const COMBO_KEY_SET: ReadonlySet<string> = new Set(COMBO_KEYS);
const FUNCTION_KEY = /^F\d+$/;
const KEY_FONT_FAMILY = "Segoe UI Variable Text";
const PANEL_FILL = "rgba(18,18,20,0.82)";
const PANEL_SHADOW = "rgba(0,0,0,0.35)";
const FACE_FILL = "rgba(255,255,255,0.14)";
const LIP_FILL = "rgba(255,255,255,0.10)";
const CAP_TEXT = "#fff";
const COUNT_TEXT = "rgba(255,255,255,0.7)";

export function easeOutCubic(x: number): number {
  return 1 - (1 - x) ** 3;
}

function isPairAt(s: string, i: number): boolean {
  const hi = s.charCodeAt(i);
  const lo = s.charCodeAt(i + 1);
  return hi >= 0xd800 && hi <= 0xdbff && lo >= 0xdc00 && lo <= 0xdfff;
}

/** Where the last code point of s begins. */
function lastCodePointStart(s: string, end: number): number {
  return end >= 2 && isPairAt(s, end - 2) ? end - 2 : end - 1;
}

export function keyCapLabel(key: string): string {
  if (Object.hasOwn(KEY_LABELS, key)) return KEY_LABELS[key]!;
  if (FUNCTION_KEY.test(key) || key.length <= 1 || (key.length === 2 && isPairAt(key, 0))) return key.toUpperCase();
  if (key.startsWith("Num")) return `Num ${key.slice(3)}`;
  return key;
}

export function keyCaps(event: KeyEvent): string[] {
  const caps: string[] = [];
  if (event.win) caps.push("Win");
  if (event.ctrl) caps.push("Ctrl");
  if (event.alt) caps.push("Alt");
  if (event.shift) caps.push("Shift");
  caps.push(keyCapLabel(event.key));
  return caps;
}

export function isComboKey(event: KeyEvent): boolean {
  return event.ctrl || event.alt || event.win || COMBO_KEY_SET.has(event.key) || FUNCTION_KEY.test(event.key);
}

export function isTypedText(event: KeyEvent): boolean {
  return isTypingKey(event) && !isComboKey(event);
}

function typedAfter(text: string, event: KeyEvent): string {
  if (event.key === "Backspace") return text === "" ? text : text.slice(0, lastCodePointStart(text, text.length));
  if (event.key === "Space") return `${text} `;
  return text + (event.text ?? "");
}

const isBlank = (text: string) => text.trim() === "";

interface Draft {
  kind: KeyOverlayKind;
  start: number;
  last: number;
  caps: string[];
  count: number;
  steps: KeyTextStep[];
}

function inTimeOrder(keys: readonly KeyEvent[]): readonly KeyEvent[] {
  for (let i = 1; i < keys.length; i++) {
    if (keys[i]!.t < keys[i - 1]!.t) return [...keys].sort((p, q) => p.t - q.t);
  }
  return keys;
}

function frozen(d: Draft): KeyOverlayItem {
  return Object.freeze({
    kind: d.kind,
    start: d.start,
    last: d.last,
    caps: Object.freeze(d.caps),
    count: d.count,
    steps: Object.freeze(d.steps.map((s) => Object.freeze(s))),
  });
}

/**
 * The overlay's labels, in time order: combinations (counted up when repeated) and, in mode "all",
 * runs of typed text. Items never overlap in source time, which visibleKeyLabels relies on.
 */
export function buildKeyOverlayItems(keyEvents: readonly KeyEvent[], mode: string): readonly KeyOverlayItem[] {
  if (mode !== "shortcuts" && mode !== "all") throw new Error(`unknown keystroke mode "${mode}"`);
  const items: Draft[] = [];
  let open: Draft | null = null;
  for (const event of inTimeOrder(keyEvents)) {
    if (isTypedText(event)) {
      if (mode !== "all") continue;
      if (open === null || event.t - open.last > KEY_HOLD_MS) {
        open = { kind: "text", start: event.t, last: event.t, caps: [], count: 1, steps: [] };
        items.push(open);
      }
      const before = open.steps.at(-1)?.text ?? "";
      open.steps.push({ t: event.t, text: typedAfter(before, event) });
      open.last = event.t;
      continue;
    }
    open = null;
    const tail = items.at(-1);
    // Holding a key extends the label, whichever key repeats.
    if (event.repeat && tail?.kind === "combo") {
      tail.last = event.t;
      continue;
    }
    const caps = keyCaps(event);
    if (tail?.kind === "combo" && tail.caps.join("+") === caps.join("+") && event.t - tail.last <= COMBO_REPEAT_MS) {
      tail.count++;
      tail.last = event.t;
    } else {
      items.push({ kind: "combo", start: event.t, last: event.t, caps, count: 1, steps: [] });
    }
  }
  const kept = items.filter((d) => d.kind === "combo" || d.steps.some((s) => !isBlank(s.text)));
  return Object.freeze(kept.map(frozen));
}

/** "…" and the last KEY_TEXT_MAX code points of a longer text. */
export function keyTextTail(text: string): string {
  let start = text.length;
  for (let n = 0; n < KEY_TEXT_MAX && start > 0; n++) start = lastCodePointStart(text, start);
  return start === 0 ? text : `…${text.slice(start)}`;
}

/** The latest step already reached at outT; the first one is, since the item is visible. */
function stepAt(steps: readonly KeyTextStep[], toOut: (t: number) => number, outT: number): KeyTextStep {
  let lo = 1;
  let hi = steps.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (toOut(steps[mid]!.t) <= outT) lo = mid + 1;
    else hi = mid;
  }
  return steps[lo - 1]!;
}

/**
 * Up to KEY_LABELS_MAX labels showing at output time outT, oldest first. The items are those of
 * buildKeyOverlayItems: in time order and apart, so both ends of their lives rise along the list.
 */
export function visibleKeyLabels(
  items: readonly KeyOverlayItem[],
  toOut: (t: number) => number,
  outT: number,
): VisibleKeyLabel[] {
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (toOut(items[mid]!.start) <= outT) lo = mid + 1;
    else hi = mid;
  }
  const shown: VisibleKeyLabel[] = [];
  for (let i = lo - 1; i >= 0 && shown.length < KEY_LABELS_MAX; i--) {
    const item = items[i]!;
    const s = toOut(item.start);
    const e = toOut(item.last) + KEY_HOLD_MS;
    if (e <= outT) break;
    const alpha = Math.min(1, (outT - s) / KEY_FADE_IN_MS, (e - outT) / KEY_FADE_OUT_MS);
    let caps: readonly string[];
    if (item.kind === "text") {
      const { text } = stepAt(item.steps, toOut, outT);
      if (isBlank(text)) continue;
      caps = [keyTextTail(text)];
    } else {
      caps = item.count > 1 ? [...item.caps, `×${item.count}`] : item.caps;
    }
    shown.push({ item, alpha, caps });
  }
  return shown.reverse();
}

// Known from the label rather than from a leading "×", which typed text may begin with too.
const isCountCap = (label: VisibleKeyLabel, index: number) =>
  label.item.kind === "combo" && label.item.count > 1 && index === label.caps.length - 1;

/**
 * Where the panel and its caps lie, in recording pixels. measure gives a text's width in the
 * panel's font (bold, keys.size × effect scale px).
 */
export function keyPanelLayout(
  labels: readonly VisibleKeyLabel[],
  measure: (text: string) => number,
  effects: Pick<EffectInputs, "events" | "settings">,
): KeyPanelLayout {
  const k = effectScale(effects);
  const a = effects.settings.keys.size * k;
  const margin = 0.55 * a;
  const capHeight = 1.7 * a;
  const inset = 0.45 * a;
  const boxes: { dx: number; w: number; text: string; face: boolean; alpha: number }[] = [];
  let dx = inset;
  let alpha = 0;
  labels.forEach((label, li) => {
    if (li > 0) dx += 0.9 * a;
    alpha = Math.max(alpha, label.alpha);
    label.caps.forEach((text, ci) => {
      if (ci > 0) dx += 0.3 * a;
      const w = measure(text) + 2 * margin;
      boxes.push({ dx, w, text, face: !isCountCap(label, ci), alpha: label.alpha });
      dx += w;
    });
  });
  const w = dx + inset;
  const h = capHeight + 2 * inset;
  const x = (effects.events.width - w) / 2;
  const y = effects.settings.keys.position === "top" ? 24 * k : effects.events.height - h - 28 * k;
  const caps = boxes.map((b) => ({ x: x + b.dx, w: b.w, text: b.text, face: b.face, alpha: b.alpha }));
  return { x, y, w, h, capTop: y + inset, capHeight, alpha, caps };
}

/** Shadows are laid out in device pixels; this makes them follow the transform like the rest. */
function deviceScale(ctx: Context2D): number {
  const m = ctx.getTransform();
  return Math.sqrt(Math.abs(m.a * m.d - m.b * m.c));
}

/**
 * Paints the keystroke panel for output time outT, when keys.show is on and a label is showing.
 * Answers the box that holds the panel with its shadow, or null when nothing is painted.
 */
export function drawKeystrokes(ctx: Context2D, effects: KeystrokeInputs, outT: number): Rect | null {
  const { keys } = effects.settings;
  if (!keys.show) return null;
  const k = effectScale(effects);
  const a = keys.size * k;
  if (!(a > 0)) return null;
  const { warp } = effects;
  const labels = visibleKeyLabels(effects.keys, (t) => warp.toOut(t), outT);
  if (labels.length === 0) return null;
  ctx.save();
  ctx.font = fontString(a, true, false, KEY_FONT_FAMILY);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const panel = keyPanelLayout(labels, (text) => ctx.measureText(text).width, effects);
  const base = ctx.globalAlpha;
  const device = deviceScale(ctx);
  ctx.globalAlpha = base * panel.alpha;
  ctx.shadowColor = PANEL_SHADOW;
  ctx.shadowBlur = 12 * k * device;
  ctx.shadowOffsetX = 0;
  ctx.shadowOffsetY = 3 * k * device;
  roundRectPath(ctx, panel.x, panel.y, panel.w, panel.h, panel.h / 2.6);
  ctx.fillStyle = PANEL_FILL;
  ctx.fill();
  ctx.shadowColor = "transparent";
  const top = panel.capTop;
  const h = panel.capHeight;
  for (const cap of panel.caps) {
    ctx.globalAlpha = base * cap.alpha;
    if (cap.face) {
      roundRectPath(ctx, cap.x, top, cap.w, h, 0.35 * a);
      ctx.fillStyle = FACE_FILL;
      ctx.fill();
      roundRectPath(ctx, cap.x, top + h - 0.16 * a, cap.w, 0.16 * a, 0.08 * a);
      ctx.fillStyle = LIP_FILL;
      ctx.fill();
    }
    ctx.fillStyle = cap.face ? CAP_TEXT : COUNT_TEXT;
    ctx.fillText(cap.text, cap.x + cap.w / 2, top + h / 2);
  }
  ctx.restore();
  // The caps and their text stay inside the panel; its shadow reaches twice the blur and the offset past it.
  const shadow = 2 * 12 * k + 3 * k;
  return inkBox(panel.x, panel.y, panel.x + panel.w, panel.y + panel.h, shadow + INK_MARGIN);
}

/**
 * One click ring at progress p (0 to 1 over its life): it grows from a quarter of size to size
 * while it fades, a faint disc inside a stronger circle, at the recorded click point. Answers the
 * box that holds it, or null when it is not drawn.
 */
export function drawClickRing(
  ctx: Context2D,
  click: Readonly<Pick<ClickRecord, "x" | "y">>,
  progress: number,
  colour: string,
  size: number,
): Rect | null {
  if (!(progress >= 0 && progress < 1) || !(size > 0)) return null;
  const radius = size * (0.25 + 0.75 * easeOutCubic(progress));
  ctx.save();
  const ring = ctx.globalAlpha * (1 - progress) * 0.9;
  ctx.beginPath();
  ctx.arc(click.x, click.y, radius, 0, 2 * Math.PI);
  ctx.fillStyle = colour;
  ctx.globalAlpha = ring * 0.3;
  ctx.fill();
  ctx.strokeStyle = colour;
  ctx.globalAlpha = ring;
  const lineWidth = Math.max(2, 0.12 * size);
  ctx.lineWidth = lineWidth;
  ctx.stroke();
  ctx.restore();
  return inkBox(click.x, click.y, click.x, click.y, radius + lineWidth / 2 + INK_MARGIN);
}
