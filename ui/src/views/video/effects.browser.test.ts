// drawEffects on real canvases in Chromium (npm run test:browser): what lies over what, the badge's
// corner, nothing when every effect is off, and the same pixels on a canvas and an OffscreenCanvas.
import { describe, expect, it } from "vitest";
import type { VideoSettings } from "../../shared/editor/annotationModel";
import { coverage } from "../../shared/testing/drawnArea";
import { buildCursorPath } from "./cursorEffect";
import { drawEffects, effectScale, type EffectInputs } from "./effects";
import { buildKeyOverlayItems, easeOutCubic } from "./keyEffects";
import { buildTimeWarp, emptyRecordingEvents, type RecordingEvents } from "./timeWarp";
import { defaultVideoSettings } from "./videoSettings";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const W = 640;
const H = 360;

// The cursor rests at (320, 200) and is clicked there at 1000 ms, then jumps to (320, 300), above
// the key panel, where Ctrl+C is pressed at 2400 ms; a user range plays 5 to 9 s at 8×.
function effectsWith(change: (s: VideoSettings) => VideoSettings = (s) => s): EffectInputs {
  const events: RecordingEvents = {
    ...emptyRecordingEvents(W, H, 10000),
    cursor: [0, 320, 200, 0, 1000, 320, 200, 0, 1999, 320, 200, 0, 2000, 320, 300, 0, 10000, 320, 300, 0],
    clicks: [1000, 0, 320, 200, 1090],
    keys: [{ t: 2400, key: "C", text: null, ctrl: true, alt: false, shift: false, win: false, repeat: false }],
  };
  const base = defaultVideoSettings(10000);
  const settings = change({
    ...base,
    cursor: { ...base.cursor, smoothing: "off", hideWhenIdle: false },
    speed: { ...base.speed, idle: false, typing: false, showBadge: true },
    segments: [{ id: "aaaaaaaa", start: 5000, end: 9000, speed: 8 }],
  });
  const warp = buildTimeWarp(events, settings);
  return {
    events,
    settings,
    warp,
    cursor: buildCursorPath(events, settings.cursor.smoothing),
    keys: buildKeyOverlayItems(events.keys, settings.keys.mode),
  };
}

function draw(effects: EffectInputs, srcT: number) {
  const canvas = new OffscreenCanvas(W, H);
  const ctx = canvas.getContext("2d")!;
  drawEffects(ctx, effects, srcT, effects.warp.toOut(srcT));
  const data = ctx.getImageData(0, 0, W, H).data;
  return {
    data,
    at: (x: number, y: number) => {
      const i = 4 * (y * W + x);
      return [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
    },
  };
}

describe.skipIf(!inBrowser)("drawEffects", () => {
  it("puts the click ring under the cursor", () => {
    const effects = effectsWith();
    const { at } = draw(effects, 1100);
    // Inside the arrow just below its tip: the cursor's white fill, not tinted by the ring.
    const inArrow = at(322, 208);
    for (const c of inArrow.slice(0, 3)) expect(c).toBeGreaterThanOrEqual(245);
    // On the ring's stroke left of the click, where no cursor is: the left-button colour (#007AFF).
    const size = effects.settings.clicks.size * effectScale(effects);
    const radius = size * (0.25 + 0.75 * easeOutCubic(100 / 600));
    const [r, g, b, a] = at(Math.round(320 - radius), 200);
    expect(a).toBeGreaterThan(100);
    expect(b).toBeGreaterThan(200);
    expect(r).toBeLessThan(60);
    expect(g).toBeGreaterThan(80);
  });

  it("puts the key panel over the cursor", () => {
    const withKeys = draw(effectsWith(), 2500).at(323, 313);
    const withoutKeys = draw(effectsWith((s) => ({ ...s, keys: { ...s.keys, show: false } })), 2500).at(323, 313);
    expect(withoutKeys[0]).toBeGreaterThanOrEqual(245); // the arrow's fill
    expect(withKeys[0]).toBeLessThan(100); // the dark panel over it
    expect(withKeys[3]).toBe(255);
  });

  it("draws the badge in the top right during the 8× range, over everything", () => {
    const effects = effectsWith();
    const { at } = draw(effects, 6000);
    const k = effectScale(effects);
    // The pill's middle row, just inside its right end, 16k from the edge.
    const [r, , , a] = at(Math.round(W - 16 * k - 6 * k), Math.round(16 * k + 14 * k));
    expect(a).toBeGreaterThan(150);
    expect(r).toBeLessThan(120);
    // Outside the range no badge.
    const before = draw(effects, 4000).at(Math.round(W - 16 * k - 6 * k), Math.round(30 * k));
    expect(before[3]).toBe(0);
  });

  it("draws nothing when every effect is off", () => {
    const off = effectsWith((s) => ({
      ...s,
      clicks: { ...s.clicks, show: false },
      cursor: { ...s.cursor, show: false, trail: true },
      keys: { ...s.keys, show: false },
      speed: { ...s.speed, showBadge: false },
    }));
    for (const t of [1100, 2500, 6000]) expect(draw(off, t).data.every((v) => v === 0)).toBe(true);
  });

  it("gives the same pixels on a canvas and on an OffscreenCanvas", () => {
    const effects = effectsWith((s) => ({ ...s, cursor: { ...s.cursor, trail: true } }));
    for (const srcT of [1100, 2500, 6000]) {
      const element = document.createElement("canvas");
      element.width = W;
      element.height = H;
      const onScreen = element.getContext("2d")!;
      drawEffects(onScreen, effects, srcT, effects.warp.toOut(srcT));
      const a = onScreen.getImageData(0, 0, W, H).data;
      const b = draw(effects, srcT).data;
      let worst = 0;
      for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i]! - b[i]!));
      expect(worst).toBeLessThanOrEqual(1);
      expect(a.some((v) => v !== 0)).toBe(true);
    }
  });
});

describe.skipIf(!inBrowser)("the area drawEffects answers", () => {
  const trail = (s: VideoSettings) => ({ ...s, cursor: { ...s.cursor, trail: true, size: 2.5 } });
  it.each<[string, number, (s: VideoSettings) => VideoSettings]>([
    ["a ring as it starts, the cursor on it", 1000, trail],
    ["a ring on its own, half grown", 1300, (s) => ({ ...s, cursor: { ...s.cursor, show: false }, clicks: { ...s.clicks, size: 60 } })],
    ["a ring near its end", 1590, trail],
    ["the cursor with its trail as it jumps", 2060, trail],
    ["the key panel at the bottom", 2500, trail],
    ["the key panel at the top", 2500, (s) => ({ ...trail(s), keys: { ...s.keys, position: "top", size: 40 } })],
    ["the badge in the 8× range", 6000, trail],
  ])("holds every pixel of %s", (_, srcT, change) => {
    const effects = effectsWith(change);
    const ctx = new OffscreenCanvas(W, H).getContext("2d")!;
    const area = drawEffects(ctx, effects, srcT, effects.warp.toOut(srcT));
    const drawn = coverage(ctx, area);
    expect(drawn.painted).toBeGreaterThan(0);
    expect(drawn.outside).toEqual([]);
  });

  it("is empty when nothing is drawn", () => {
    const effects = effectsWith((s) => ({ ...s, cursor: { ...s.cursor, show: false }, keys: { ...s.keys, show: false } }));
    const ctx = new OffscreenCanvas(W, H).getContext("2d")!;
    expect(drawEffects(ctx, effects, 4000, effects.warp.toOut(4000))).toEqual([]);
  });
});
