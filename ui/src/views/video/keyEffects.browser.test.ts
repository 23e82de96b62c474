// Pixel tests of the key panel and the click ring; they need a real canvas and run in Chromium (npm run test:browser).
import { describe, expect, it } from "vitest";
import { fontString } from "../../shared/editor/shapeRenderer";
import { buildTimeWarp, emptyRecordingEvents, type KeyEvent } from "./timeWarp";
import { defaultVideoSettings } from "./videoSettings";
import { buildKeyOverlayItems, drawClickRing, drawKeystrokes } from "./keyEffects";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const near = (actual: number, expected: number, within: number) => expect(Math.abs(actual - expected)).toBeLessThanOrEqual(within);

type RGBA = [number, number, number, number];

function pixelsOf(c: OffscreenCanvas) {
  const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
  return (x: number, y: number): RGBA => {
    const i = 4 * (Math.floor(y) * c.width + Math.floor(x));
    return [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
  };
}

const press = (t: number, key: string, ctrl = false): KeyEvent => ({
  t,
  key,
  text: null,
  ctrl,
  alt: false,
  shift: false,
  win: false,
  repeat: false,
});

function effectsFor(width: number, height: number, keys: KeyEvent[], position: string) {
  const events = { ...emptyRecordingEvents(width, height, 10000), keys };
  const base = defaultVideoSettings(10000);
  const settings = { ...base, speed: { ...base.speed, idle: false, typing: false }, keys: { ...base.keys, position } };
  return { events, settings, warp: buildTimeWarp(events, settings), keys: buildKeyOverlayItems(keys, settings.keys.mode) };
}

describe.skipIf(!inBrowser)("key panel", () => {
  it.each([
    [960, 720, "bottom"],
    [1280, 1440, "top"],
  ])("on a %s × %s recording at the %s: placed, sized by its measured caps, filled, with faces", (width, height, position) => {
    const k = Math.max(0.6, height / 1080);
    const a = 22 * k;
    // Ctrl+C twice, then Esc: two labels, the first with a count cap; at 1500 ms both are fully in.
    const effects = effectsFor(width, height, [press(1000, "C", true), press(1100, "C", true), press(1200, "Escape")], position);
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext("2d")!;
    drawKeystrokes(ctx, effects, 1500);
    const px = pixelsOf(canvas);

    ctx.font = fontString(a, true, false, "Segoe UI Variable Text");
    const capW = (t: string) => ctx.measureText(t).width + 1.1 * a;
    const labels = [["Ctrl", "C", "×2"], ["Esc"]];
    const panelW =
      labels.reduce((sum, caps) => sum + caps.reduce((s, t) => s + capW(t), 0) + 0.3 * a * (caps.length - 1), 0) +
      0.9 * a +
      0.9 * a;
    const panelH = 1.7 * a + 0.9 * a;
    const top = position === "top" ? 24 * k : height - 28 * k - panelH;
    const left = (width - panelW) / 2;
    const midY = top + panelH / 2;

    // The panel is at least 0.82 opaque; its shadow outside it is far fainter.
    const solid = (x: number, y: number) => px(x, y)[3] >= 160;
    const row = Array.from({ length: width }, (_, x) => x).filter((x) => solid(x, midY));
    near(row[0]!, left, 1);
    near(row.at(-1)! + 1, left + panelW, 1);
    const column = Array.from({ length: height }, (_, y) => y).filter((y) => solid(width / 2, y));
    near(column[0]!, top, 1);
    near(column.at(-1)! + 1, top + panelH, 1);
    // The shadow drops below the panel, not above it.
    expect(px(width / 2, top + panelH + 2)[3]).toBeGreaterThan(px(width / 2, top - 3)[3] + 10);

    // The fill, rgba(18,18,20,0.82), over at most 0.35 of black shadow.
    const capsLeft = left + 0.45 * a;
    const fill = px(left + 0.2 * a, midY);
    expect(fill[3]).toBeGreaterThanOrEqual(208);
    expect(fill[3]).toBeLessThanOrEqual(226);
    near(fill[0], 17, 1);
    expect(fill[1]).toBe(fill[0]);
    expect(fill[2]).toBeGreaterThan(fill[0]);
    expect(fill[2]).toBeLessThanOrEqual(20);

    const capX = [capsLeft];
    capX.push(capX[0]! + capW("Ctrl") + 0.3 * a);
    capX.push(capX[1]! + capW("C") + 0.3 * a);
    capX.push(capX[2]! + capW("×2") + 0.9 * a);
    const capTop = top + 0.45 * a;
    const capBottom = capTop + 1.7 * a;
    const margin = (x: number) => px(x + 0.275 * a, midY);
    // A key face lightens the panel; a lip lightens the face's bottom edge further.
    const faces: [number, string][] = [[0, "Ctrl"], [1, "C"], [3, "Esc"]];
    for (const [i, text] of faces) {
      expect(margin(capX[i]!)[0]).toBeGreaterThan(fill[0] + 20);
      // Below the glyphs, which have no descenders.
      expect(px(capX[i]! + capW(text) / 2, Math.floor(capBottom) - 1)[0]).toBeGreaterThan(margin(capX[i]!)[0] + 5);
    }
    // The count cap has no face: the panel shows as between two caps.
    const gap = px(capX[2]! - 0.15 * a, midY);
    expect(Math.abs(margin(capX[2]!)[0] - gap[0])).toBeLessThanOrEqual(3);
    expect(gap[0]).toBeLessThan(fill[0] + 5);

    // Key text is white, the count's text 0.7 white.
    const brightest = (x0: number, w: number) => {
      let max = 0;
      for (let y = Math.ceil(capTop); y < capBottom - 1; y++) {
        for (let x = Math.ceil(x0 + 0.55 * a); x < x0 + w - 0.55 * a; x++) max = Math.max(max, px(x, y)[0]);
      }
      return max;
    };
    expect(brightest(capX[1]!, capW("C"))).toBeGreaterThan(240);
    const count = brightest(capX[2]!, capW("×2"));
    expect(count).toBeGreaterThan(120);
    expect(count).toBeLessThan(215);
  });

  it("draws nothing outside a label's life and leaves the context as it found it", () => {
    const effects = effectsFor(960, 720, [press(1000, "Escape")], "bottom");
    const canvas = new OffscreenCanvas(960, 720);
    const ctx = canvas.getContext("2d")!;
    ctx.fillStyle = "#123456";
    ctx.globalAlpha = 0.5;
    for (const outT of [999, 2000]) drawKeystrokes(ctx, effects, outT);
    expect(ctx.getImageData(0, 0, 960, 720).data.every((v) => v === 0)).toBe(true);
    drawKeystrokes(ctx, effects, 1500);
    expect([ctx.fillStyle, ctx.globalAlpha, ctx.shadowColor, ctx.textAlign]).toEqual(["#123456", 0.5, "rgba(0, 0, 0, 0)", "start"]);
  });
});

describe.skipIf(!inBrowser)("click ring", () => {
  it.each([
    ["no transform", 1, 0, 0],
    ["the view's zoom and pan", 2, 30, 12],
  ])("is drawn about the click point under %s, a faint disc inside a stronger circle", (_, scale, dx, dy) => {
    const canvas = new OffscreenCanvas(200, 160);
    const ctx = canvas.getContext("2d")!;
    ctx.setTransform(scale, 0, 0, scale, dx, dy);
    // Half way: radius 20 × (0.25 + 0.75 × 0.875), just over 18; ring opacity 0.45, line 2.4 px.
    drawClickRing(ctx, { x: 40, y: 30 }, 0.5, "#FF9500", 20);
    const px = pixelsOf(canvas);
    const at = (x: number, y: number) => px(dx + scale * x, dy + scale * y);
    for (const [x, y] of [
      [40 + 18.3, 30],
      [40 - 18.3, 30],
      [40, 30 + 18.3],
      [40, 30 - 18.3],
    ] as const) {
      const [r, g, b, alpha] = at(x, y);
      [255, 149, 0].forEach((c, i) => near([r, g, b][i]!, c, 3));
      near(alpha, 0.45 * 255, 8);
    }
    const centre = at(40, 30);
    [255, 149, 0].forEach((c, i) => near(centre[i]!, c, 8));
    near(centre[3], 0.45 * 0.3 * 255, 2);
    expect(at(48, 38)).toEqual(centre);
    expect(at(40 + 21, 30)[3]).toBe(0);
    expect(at(40, 30 - 21)[3]).toBe(0);
  });
});
