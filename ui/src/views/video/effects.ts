// What the video editor paints over a frame besides the annotations: click rings, the cursor
// and its trail, the keystroke panel and the speed badge. The preview and the export call the
// same routine, so the exported video shows what the editor showed.
import type { AnnotationDoc, VideoSettings } from "../../shared/editor/annotationModel";
import {
  drawShapes,
  fontString,
  INK_MARGIN,
  inkBox,
  shapesDrawnArea,
  type Context2D,
  type DrawContext,
} from "../../shared/editor/shapeRenderer";
import type { Rect } from "../../shared/types";
import { cursorDrawScale, cursorStateAt, drawCursor, drawCursorTrail, type CursorPath } from "./cursorEffect";
import { CLICK_RING_MS, drawClickRing, drawKeystrokes, type KeyOverlayItem } from "./keyEffects";
import type { ClickRecord, RecordingEvents, TimeWarp } from "./timeWarp";

/** The badge's family; the shared font text adds the fallbacks. */
const BADGE_FONT_FAMILY = "Segoe UI Variable Text";

/** The recording's size, all that the effect scale needs of the inputs. */
export interface EffectScaleInputs {
  events: { height: number };
}

/** The size factor of rings, panel and badge: 1 at 1080 px high, never below 0.6. */
export function effectScale(effects: EffectScaleInputs): number {
  return Math.max(0.6, effects.events.height / 1080);
}

/** Begins a new path holding one rounded rectangle. */
export function roundRectPath(ctx: Context2D, x: number, y: number, w: number, h: number, r: number): void {
  const radius = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + radius, y);
  ctx.arcTo(x + w, y, x + w, y + h, radius);
  ctx.arcTo(x + w, y + h, x, y + h, radius);
  ctx.arcTo(x, y + h, x, y, radius);
  ctx.arcTo(x, y, x + w, y, radius);
  ctx.closePath();
}

/** Everything one frame's effects are drawn from; the controller rebuilds it when a part changes. */
export interface EffectInputs {
  events: RecordingEvents;
  settings: VideoSettings;
  warp: TimeWarp;
  cursor: CursorPath;
  keys: readonly KeyOverlayItem[];
}

/** The index of the first click whose ring may still show at output time outT. */
function firstLiveClick(clicks: readonly ClickRecord[], warp: TimeWarp, outT: number): number {
  // toOut never decreases with source time, so the clicks' ages fall along the list.
  let lo = 0;
  let hi = clicks.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (outT - warp.toOut(clicks[mid]!.t) >= CLICK_RING_MS) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function drawClickRings(ctx: Context2D, effects: EffectInputs, outT: number, area: Rect[]): void {
  const { clicks: settings } = effects.settings;
  const { warp } = effects;
  const clicks = effects.cursor.clicks;
  const size = settings.size * effectScale(effects);
  for (let i = firstLiveClick(clicks, warp, outT); i < clicks.length; i++) {
    const click = clicks[i]!;
    const age = outT - warp.toOut(click.t);
    if (age < 0) break;
    if (age >= CLICK_RING_MS || click.t < warp.firstSrc) continue;
    const colour = click.button === 1 ? settings.rightColor : settings.leftColor;
    const drawn = drawClickRing(ctx, click, age / CLICK_RING_MS, colour, size);
    if (drawn) area.push(drawn);
  }
}

/** "8" for a whole speed, "1.5" with a fraction: one decimal. */
function speedText(speed: number): string {
  return Number.isInteger(speed) ? String(speed) : speed.toFixed(1);
}

/**
 * The pill in the top right that tells a fast-forwarded stretch. Answers the box that holds it,
 * or null when it is not drawn.
 */
export function drawSpeedBadge(ctx: Context2D, effects: EffectInputs, srcT: number): Rect | null {
  const segment = effects.warp.segmentAt(srcT);
  if (segment.kind !== "idle" && segment.kind !== "user") return null;
  if (!(segment.speed >= 1.5 && segment.speed < 100)) return null;
  const k = effectScale(effects);
  const text = `▶▶ ${speedText(segment.speed)}×`;
  ctx.save();
  ctx.font = fontString(15 * k, true, false, BADGE_FONT_FAMILY);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const w = ctx.measureText(text).width + 20 * k;
  const h = 28 * k;
  const x = effects.events.width - w - 16 * k;
  const y = 16 * k;
  roundRectPath(ctx, x, y, w, h, h / 2);
  ctx.fillStyle = "rgba(18,18,20,0.75)";
  ctx.fill();
  ctx.fillStyle = "#fff";
  ctx.fillText(text, x + w / 2, y + h / 2);
  ctx.restore();
  // The text is centred in its padding, inside the pill.
  return inkBox(x, y, x + w, y + h, INK_MARGIN);
}

/**
 * Rings, then the cursor with its trail, then the keystroke panel, then the speed badge: what
 * belongs to the recording follows source time srcT, what is timed for the viewer output time outT.
 * Answers boxes that hold everything painted, in the context's units (canvas pixels when it is
 * untransformed).
 */
export function drawEffects(ctx: Context2D, effects: EffectInputs, srcT: number, outT: number): Rect[] {
  const { settings } = effects;
  const area: Rect[] = [];
  const add = (drawn: Rect | null) => void (drawn && area.push(drawn));
  if (settings.clicks.show) drawClickRings(ctx, effects, outT, area);
  if (settings.cursor.show) {
    const state = cursorStateAt(effects.cursor, settings.cursor, srcT);
    const factor = cursorDrawScale(settings.cursor, effects.events.scale || 1);
    if (settings.cursor.trail) add(drawCursorTrail(ctx, effects.cursor, srcT, 6 * factor, state.alpha));
    add(drawCursor(ctx, state, factor, srcT));
  }
  if (settings.keys.show) add(drawKeystrokes(ctx, effects, outT));
  if (settings.speed.showBadge) add(drawSpeedBadge(ctx, effects, srcT));
  return area;
}

/**
 * What the video shows over a frame at one moment: the document as it stands then, then the
 * effects. Answers where it drew, so that the export and the native preview read back only there.
 */
export function drawOverlay(
  target: DrawContext,
  doc: AnnotationDoc,
  effects: EffectInputs,
  srcT: number,
  outT: number,
): Rect[] {
  drawShapes(target, doc);
  return [...shapesDrawnArea(doc, target.measure), ...drawEffects(target.ctx, effects, srcT, outT)];
}
