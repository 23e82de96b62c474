// Pixel tests of the cursor drawings; they need a real canvas and run in Chromium (npm run test:browser).
import { describe, expect, it } from "vitest";
import { coverage } from "../../shared/testing/drawnArea";
import {
  CURSOR_DRAWINGS,
  CURSOR_SHAPES,
  buildCursorPath,
  cursorDrawScale,
  cursorStateAt,
  drawCursor,
  drawCursorTrail,
  type CursorState,
} from "./cursorEffect";
import { emptyRecordingEvents } from "./timeWarp";

const inBrowser = typeof OffscreenCanvas !== "undefined";
type Rgba = [number, number, number, number];

interface Pixels {
  at(x: number, y: number): Rgba;
  /** Box of the pixels at least this opaque, null when there are none. */
  box(minAlpha: number): { x0: number; y0: number; x1: number; y1: number } | null;
  count(minAlpha: number): number;
}

function paint(w: number, h: number, draw: (ctx: OffscreenCanvasRenderingContext2D) => void): Pixels {
  const canvas = new OffscreenCanvas(w, h);
  const ctx = canvas.getContext("2d")!;
  draw(ctx);
  const data = ctx.getImageData(0, 0, w, h).data;
  const at = (x: number, y: number): Rgba => {
    const i = 4 * (y * w + x);
    return [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
  };
  const opaque = function* (minAlpha: number) {
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (data[4 * (y * w + x) + 3]! >= minAlpha) yield [x, y] as const;
  };
  return {
    at,
    box(minAlpha) {
      let b: { x0: number; y0: number; x1: number; y1: number } | null = null;
      for (const [x, y] of opaque(minAlpha)) {
        b ??= { x0: x, y0: y, x1: x, y1: y };
        b = { x0: Math.min(b.x0, x), y0: Math.min(b.y0, y), x1: Math.max(b.x1, x), y1: Math.max(b.y1, y) };
      }
      return b;
    },
    count: (minAlpha) => [...opaque(minAlpha)].length,
  };
}

const arrowAt = (x: number, y: number, extra: Partial<CursorState> = {}): CursorState => ({
  x,
  y,
  kind: "arrow",
  alpha: 1,
  scale: 1,
  ...extra,
});
const near = (actual: number, expected: number, tolerance: number) =>
  expect(Math.abs(actual - expected)).toBeLessThanOrEqual(tolerance);

describe.skipIf(!inBrowser)("the arrow", () => {
  // At factor 2 the arrow is 38 px high; its tip is the hot spot.
  it.each([
    [10, 10],
    [31, 17],
  ])("has its tip at the state's point (%s, %s)", (x, y) => {
    const box = paint(80, 80, (ctx) => drawCursor(ctx, arrowAt(x, y), 2, 0)).box(200)!;
    // The black outline reaches 0.8 units (1.6 px) beyond the outline's path.
    near(box.x0, x - 1.6, 1);
    near(box.y0, y - 1.6, 1);
    near(box.y1, y + 38 + 1.6, 1);
  });

  it("is white inside a black outline", () => {
    const p = paint(80, 80, (ctx) => drawCursor(ctx, arrowAt(10, 10), 2, 0));
    const [r, g, b, a] = p.at(14, 26);
    expect([r, g, b, a]).toEqual([255, 255, 255, 255]);
    // Just left of the left edge, the outside half of the outline.
    const edge = p.at(9, 26);
    expect(Math.max(edge[0], edge[1], edge[2])).toBeLessThan(40);
    expect(edge[3]).toBeGreaterThan(200);
    // Far outside only the shadow's faint blur may show, never the drawing.
    expect(p.at(40, 12)[3]).toBe(0);
  });

  // The reference: the arrow drawn by hand at the hot spot with the context's opacity set.
  const reference = (opacity: number) =>
    paint(80, 80, (ctx) => {
      ctx.globalAlpha = opacity;
      ctx.translate(10, 10);
      ctx.scale(2, 2);
      CURSOR_DRAWINGS.arrow(ctx, 0);
    });
  const image = (p: Pixels) => Array.from({ length: 80 * 80 }, (_, i) => p.at(i % 80, Math.floor(i / 80)).join());

  it("is half opaque at alpha 0.5", () => {
    const p = paint(80, 80, (ctx) => drawCursor(ctx, arrowAt(10, 10, { alpha: 0.5 }), 2, 0));
    // Half the white fill over the shadow's 0.35 at half strength.
    const [r, g, b, a] = p.at(14, 26);
    expect(a).toBeGreaterThanOrEqual(126);
    expect(a).toBeLessThanOrEqual(Math.ceil(255 * (0.5 + 0.5 * 0.35 * 0.5)) + 1);
    expect(Math.min(r, g, b)).toBeGreaterThan(200);
    expect(image(p)).toEqual(image(reference(0.5)));
    expect(image(p)).not.toEqual(image(reference(1)));
  });

  it("multiplies the opacity the context already has, and puts it back", () => {
    const p = paint(80, 80, (ctx) => {
      ctx.globalAlpha = 0.5;
      drawCursor(ctx, arrowAt(10, 10, { alpha: 0.5 }), 2, 0);
      expect(ctx.globalAlpha).toBe(0.5);
    });
    expect(image(p)).toEqual(image(reference(0.25)));
  });

  it("shrinks about its tip at press scale 0.8", () => {
    const full = paint(80, 80, (ctx) => drawCursor(ctx, arrowAt(10, 10), 2, 0)).box(200)!;
    const pressed = paint(80, 80, (ctx) => drawCursor(ctx, arrowAt(10, 10, { scale: 0.8 }), 2, 0)).box(200)!;
    near(pressed.y1 - pressed.y0, 0.8 * (full.y1 - full.y0), 1.5);
    near(pressed.x1 - pressed.x0, 0.8 * (full.x1 - full.x0), 1.5);
    near(pressed.x0, full.x0, 1);
    near(pressed.y0, full.y0, 1);
  });

  it.each([0.75, 1, 2])("is 22 × size px high at size %s", (size) => {
    const box = paint(120, 120, (ctx) => drawCursor(ctx, arrowAt(20, 20), cursorDrawScale({ size }, 1), 0)).box(200)!;
    const outline = 1.6 * cursorDrawScale({ size }, 1);
    near(box.y1 - box.y0 + 1, 22 * size + outline, 1.5);
  });

  it("is what a shape code beyond the list draws", () => {
    const ev = (code: number) => ({ ...emptyRecordingEvents(100, 100, 1000), cursor: [0, 20, 20, code] });
    const draw = (code: number) => {
      const state = cursorStateAt(buildCursorPath(ev(code), "off"), { hideWhenIdle: false }, 500);
      const canvas = new OffscreenCanvas(60, 60);
      const ctx = canvas.getContext("2d")!;
      drawCursor(ctx, state, 1.5, 500);
      return [...ctx.getImageData(0, 0, 60, 60).data];
    };
    const arrow = draw(0);
    expect(arrow.some((v) => v > 0)).toBe(true);
    expect(draw(42)).toEqual(arrow);
    expect(draw(14)).toEqual(arrow);
    expect(draw(1)).not.toEqual(arrow);
  });
});

describe.skipIf(!inBrowser)("every cursor drawing", () => {
  it.each(CURSOR_SHAPES.map((k) => [k]))("%s draws around its hot spot and leaves the context as it was", (kind) => {
    const p = paint(80, 80, (ctx) => {
      ctx.translate(40, 40);
      ctx.scale(2, 2);
      ctx.globalAlpha = 0.9;
      const before = [ctx.getTransform().toString(), ctx.globalAlpha, ctx.lineWidth, ctx.strokeStyle, ctx.fillStyle, ctx.shadowBlur, ctx.lineCap];
      CURSOR_DRAWINGS[kind](ctx, 300);
      expect([ctx.getTransform().toString(), ctx.globalAlpha, ctx.lineWidth, ctx.strokeStyle, ctx.fillStyle, ctx.shadowBlur, ctx.lineCap]).toEqual(before);
    });
    const box = p.box(128)!;
    expect(box).not.toBeNull();
    // Every drawing lies within about 22 units of its hot spot and covers some of it.
    expect(box.x0).toBeGreaterThanOrEqual(40 - 2 * 12);
    expect(box.y0).toBeGreaterThanOrEqual(40 - 2 * 12);
    expect(box.x1).toBeLessThanOrEqual(40 + 2 * 22);
    expect(box.y1).toBeLessThanOrEqual(40 + 2 * 22);
    expect(p.count(128)).toBeGreaterThan(40);
  });

  it("turns the wait spinner once per second of source time", () => {
    // At factor 3 the blue arc runs on the circle of 21 px; below the centre is the angle π/2.
    const blueBelow = (t: number) => {
      const [r, g, b] = paint(60, 60, (ctx) => {
        ctx.translate(30, 30);
        ctx.scale(3, 3);
        CURSOR_DRAWINGS.wait(ctx, t);
      }).at(30, 51);
      return b > 200 && r < 60 && g > 100 && g < 170;
    };
    expect([0, 500, 1000, 1500, 2000].map(blueBelow)).toEqual([true, false, true, false, true]);
    // The arc from a to a + 1.2π covers the bottom (π/2) while t modulo 1000 lies in [650, 1000) or [0, 250].
    expect(blueBelow(250)).toBe(true);
    expect(blueBelow(600)).toBe(false);
    expect(blueBelow(700)).toBe(true);
  });
});

describe.skipIf(!inBrowser)("the trail", () => {
  // The cursor runs right at 0.2 px per ms along y = 20.
  const path = buildCursorPath(
    { ...emptyRecordingEvents(300, 40, 2000), cursor: [0, 0, 20, 0, 2000, 400, 20, 0] },
    "off",
  );

  it("follows the last 250 ms of the path, brighter towards the cursor", () => {
    const p = paint(300, 40, (ctx) => drawCursorTrail(ctx, path, 1000, 6, 1));
    // From x 150 to x 200.
    const alpha = (x: number) => p.at(x, 20)[3];
    expect(p.at(190, 20).slice(0, 3)).toEqual([255, 255, 255]);
    expect(alpha(140)).toBe(0);
    expect(alpha(210)).toBe(0);
    expect(alpha(155)).toBeGreaterThan(0);
    expect(alpha(155)).toBeLessThan(alpha(175));
    expect(alpha(175)).toBeLessThan(alpha(197));
    // The head piece is white at 0.55; the round caps of the pieces overlap a little.
    expect(alpha(197)).toBeGreaterThanOrEqual(Math.floor(0.55 * 255));
    expect(alpha(197)).toBeLessThan(230);
    // Wider towards the cursor: 6 px at the head, under 2 px at the tail.
    expect(p.at(197, 22)[3]).toBeGreaterThan(0);
    expect(p.at(155, 22)[3]).toBe(0);
  });

  it("is not drawn while the cursor is hidden", () => {
    expect(paint(300, 40, (ctx) => drawCursorTrail(ctx, path, 1000, 6, 0.005)).count(1)).toBe(0);
  });
});

describe.skipIf(!inBrowser)("the area of the cursor and its trail", () => {
  const kinds = Object.keys(CURSOR_DRAWINGS) as CursorState["kind"][];
  it.each(kinds.flatMap((kind) => [[kind, 1], [kind, 0.8]] as const))("holds every pixel of the %s cursor at scale %s", (kind, scale) => {
    const ctx = new OffscreenCanvas(160, 160).getContext("2d")!;
    // The busy cursors' spinners at 250 ms cover the bottom right.
    const area = drawCursor(ctx, arrowAt(70, 70, { kind, scale }), 2.6, 250);
    const drawn = coverage(ctx, area ? [area] : []);
    expect(drawn.painted).toBeGreaterThan(0);
    expect(drawn.outside).toEqual([]);
  });

  it("holds every pixel of a trail that turns, and is nothing for a hidden cursor", () => {
    const path = buildCursorPath(
      { ...emptyRecordingEvents(300, 200, 2000), cursor: [0, 20, 20, 0, 900, 250, 30, 0, 1000, 60, 180, 0, 2000, 60, 180, 0] },
      "off",
    );
    const ctx = new OffscreenCanvas(300, 200).getContext("2d")!;
    const area = drawCursorTrail(ctx, path, 1000, 9, 1);
    const drawn = coverage(ctx, area ? [area] : []);
    expect(drawn.painted).toBeGreaterThan(0);
    expect(drawn.outside).toEqual([]);
    const hidden = new OffscreenCanvas(10, 10).getContext("2d")!;
    expect(drawCursorTrail(hidden, path, 1000, 9, 0.005)).toBeNull();
    expect(drawCursor(hidden, arrowAt(5, 5, { alpha: 0.005 }), 2, 0)).toBeNull();
  });
});
