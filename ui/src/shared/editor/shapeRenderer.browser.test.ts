// Pixel tests of the renderer; they need a real canvas and run in Chromium (npm run test:browser).
import { afterEach, describe, expect, it, vi } from "vitest";
import { insertShape, newDocument, type AnnotationDoc, type Shape } from "./annotationModel";
import { coverage } from "../testing/drawnArea";
import {
  drawShape,
  drawShapes,
  loadBackground,
  renderCanvas,
  renderPng,
  renderThumbnail,
  shapeDrawnArea,
  shapesDrawnArea,
  textMeasurer,
} from "./shapeRenderer";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const base = { color: "#FF0000", width: 1, opacity: 1, hidden: false };
const redact = (x: number, y: number, w: number, h: number, width: number, seed: string | undefined, id = "red1"): Shape =>
  ({ ...base, id, kind: "pixelate", x, y, w, h, width, ...(seed === undefined ? {} : { seed }) }) as Shape;

function docOf(...shapes: Shape[]): AnnotationDoc {
  return shapes.reduce((d, s) => insertShape(d, s), newDocument({ path: "", width: 0, height: 0 }));
}

async function whiteBitmap(w: number, h: number): Promise<ImageBitmap> {
  return createImageBitmap(new ImageData(new Uint8ClampedArray(w * h * 4).fill(255), w, h));
}

interface Pixels {
  width: number;
  height: number;
  at(x: number, y: number): [number, number, number, number];
}

function pixelsOf(source: CanvasImageSource & { width: number; height: number }): Pixels {
  const c = new OffscreenCanvas(source.width, source.height);
  const ctx = c.getContext("2d")!;
  ctx.drawImage(source, 0, 0);
  const data = ctx.getImageData(0, 0, c.width, c.height).data;
  return {
    width: c.width,
    height: c.height,
    at: (x, y) => {
      const i = 4 * (y * c.width + x);
      return [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
    },
  };
}

/** Renders to PNG bytes and decodes them again, as a copy or save would hand them on. */
async function png(doc: AnnotationDoc, w = 40, h = 40): Promise<Pixels> {
  const bytes = await renderPng(doc, await whiteBitmap(w, h), null);
  expect([...bytes.slice(0, 4)]).toEqual([0x89, 0x50, 0x4e, 0x47]);
  return pixelsOf(await createImageBitmap(new Blob([bytes as BlobPart], { type: "image/png" })));
}

const grey = (p: Pixels, x: number, y: number) => {
  const [r, g, b] = p.at(x, y);
  expect([g, b]).toEqual([r, r]);
  return r;
};
const WHITE = [255, 255, 255, 255];
const ABC_GREYS = [91, 74, 60, 52, 188, 51, 159, 121];

afterEach(() => vi.unstubAllGlobals());

describe.skipIf(!inBrowser)("redaction", () => {
  it('shows the greys of the seed "abc" in the PNG, again on redraw and in a thumbnail', async () => {
    const doc = docOf(redact(0, 0, 32, 4, 1, "abc"));
    const first = await png(doc);
    expect(ABC_GREYS.map((_, c) => grey(first, 4 * c + 2, 2))).toEqual(ABC_GREYS);
    const again = await png(doc);
    expect(ABC_GREYS.map((_, c) => grey(again, 4 * c + 1, 3))).toEqual(ABC_GREYS);
    const thumb = pixelsOf(renderThumbnail(doc, await whiteBitmap(40, 40), null, 384));
    expect(ABC_GREYS.map((_, c) => grey(thumb, 4 * c + 3, 0))).toEqual(ABC_GREYS);
  });

  it("cuts the last column and row at the box: 3 × 3 blocks of 4 over 10 × 10; one block of 10 at width 16", async () => {
    const small = await png(docOf(redact(0, 0, 10, 10, 1, "s")));
    expect(grey(small, 8, 8)).toBe(grey(small, 9, 9));
    expect(small.at(10, 5)).toEqual(WHITE);
    expect(small.at(5, 10)).toEqual(WHITE);
    const blocks = new Set([0, 4, 8].flatMap((y) => [0, 4, 8].map((x) => `${x},${y}:${grey(small, x, y)}`)));
    expect(blocks.size).toBe(9);
    const big = await png(docOf(redact(0, 0, 10, 10, 16, "s")));
    const g = grey(big, 0, 0);
    for (const [x, y] of [[9, 9], [9, 0], [0, 9], [5, 5]] as const) expect(grey(big, x, y)).toBe(g);
    expect(big.at(10, 10)).toEqual(WHITE);
  });

  it("widens a box of no width to one pixel column, and draws nothing for a box on a whole coordinate", async () => {
    const column = await png(docOf(redact(10.5, 0, 0, 20, 1, "s")));
    for (let y = 0; y < 20; y++) expect(column.at(10, y)[0]).toBeLessThan(209);
    expect([column.at(9, 5), column.at(11, 5), column.at(10, 20)]).toEqual([WHITE, WHITE, WHITE]);
    const none = await png(docOf(redact(10, 0, 0, 20, 1, "s")));
    for (let y = 0; y < 22; y++) expect(none.at(10, y)).toEqual(WHITE);
  });

  it("draws the same pattern without a seed as with its id as seed", async () => {
    const unseeded = await png(docOf(redact(0, 0, 24, 24, 1, undefined, "k3y")));
    const seeded = await png(docOf(redact(0, 0, 24, 24, 1, "k3y", "other")));
    for (let y = 0; y < 24; y += 4) for (let x = 0; x < 24; x += 4) expect(unseeded.at(x, y)).toEqual(seeded.at(x, y));
  });
});

describe.skipIf(!inBrowser)("strokes", () => {
  // Canvas prunes zero-length segments, so that a zero-length line is stroked is checked on recorded calls.
  it("draws nothing for an arrow of length 0", async () => {
    const arrow = await png(docOf({ ...base, id: "a", kind: "arrow", width: 8, x1: 20, y1: 20, x2: 20, y2: 20 }));
    for (let y = 10; y < 30; y++) for (let x = 10; x < 30; x++) expect(arrow.at(x, y)).toEqual(WHITE);
  });

  it("draws an arrow's head at the tip, wider than its shaft", async () => {
    const p = await png(docOf({ ...base, id: "a", kind: "arrow", width: 2, x1: 2, y1: 20, x2: 38, y2: 20 }));
    // Head size 10: 8 px behind the tip it reaches 3.85 px to either side; the shaft's halo ends 2 px out.
    expect(p.at(30, 22)).toEqual([255, 0, 0, 255]);
    expect(p.at(15, 23)).toEqual(WHITE);
  });

  it("gives every stroke a dark halo one pixel outside the colour", async () => {
    const p = await png(docOf({ ...base, id: "l", kind: "line", width: 4, x1: 5, y1: 20, x2: 35, y2: 20 }));
    expect(p.at(20, 20)).toEqual([255, 0, 0, 255]);
    const [r, g] = p.at(20, 22);
    expect(r).toBeLessThan(255);
    expect(r).toBeGreaterThan(150);
    expect(g).toBe(r);
    expect(p.at(20, 24)).toEqual(WHITE);
  });

  it("fills a marker disc of radius 14 at any width, with a dark number on yellow or white and a white one otherwise", async () => {
    const number = async (color: string, width: number) => {
      const p = await png(docOf({ ...base, id: "m", kind: "marker", x: 20, y: 20, color, width }), 40, 40);
      const inside = [];
      for (let y = 14; y <= 26; y++) for (let x = 14; x <= 26; x++) inside.push(p.at(x, y));
      return {
        dark: inside.some(([r, g, b]) => r < 60 && g < 60 && b < 60),
        white: inside.some(([r, g, b]) => r > 240 && g > 240 && b > 240),
        rim: p.at(20 + 12, 20),
        outside: p.at(20 + 17, 20),
      };
    };
    for (const color of ["#FFCC00", "#ffffff"]) expect((await number(color, 2)).dark).toBe(true);
    const red = await number("#FF0000", 16);
    expect([red.dark, red.white]).toEqual([false, true]);
    expect(red.rim).toEqual([255, 0, 0, 255]);
    expect(red.outside).toEqual(WHITE);
  });
});

describe.skipIf(!inBrowser)("document rendering", () => {
  const box = (hidden: boolean): Shape => ({ ...redact(0, 0, 40, 40, 16, "s"), hidden });

  it("leaves a hidden shape out of the PNG and the thumbnail", async () => {
    const doc = docOf(box(true));
    expect((await png(doc)).at(20, 20)).toEqual(WHITE);
    expect(pixelsOf(renderThumbnail(doc, await whiteBitmap(40, 40), null, 20)).at(10, 10)).toEqual(WHITE);
  });

  it("skips the shapes in skipIds, which drawShape still draws", () => {
    const doc = docOf(box(false));
    const canvas = new OffscreenCanvas(40, 40);
    const ctx = canvas.getContext("2d")!;
    const dc = { ctx, bgPixels: null, measure: textMeasurer(ctx) };
    drawShapes(dc, doc, { skipIds: new Set(["red1"]) });
    expect(ctx.getImageData(20, 20, 1, 1).data[3]).toBe(0);
    drawShape(dc, doc, doc.shapes[0]!);
    expect(ctx.getImageData(20, 20, 1, 1).data[3]).toBe(255);
  });

  it.each([
    [300, 200, 384, 300, 200],
    [4000, 500, 384, 384, 48],
  ])("a %s × %s picture with maxWidth %s gives a %s × %s thumbnail", async (w, h, max, tw, th) => {
    const t = renderThumbnail(docOf(), await whiteBitmap(w, h), null, max);
    expect([t.width, t.height]).toEqual([tw, th]);
  });

  it("keeps each side at least 1 px at a tiny scale, and sizes from the bitmap, not the document", async () => {
    const c = renderCanvas(docOf(), await whiteBitmap(10, 3), null, 0.01);
    expect([c.width, c.height]).toEqual([1, 1]);
  });

  it("textMeasurer gives a width for the text and a height of size × 1.25", () => {
    const m = textMeasurer(new OffscreenCanvas(1, 1).getContext("2d")!);
    const short = m("i", 20, false, false, "Arial");
    const long = m("iiiiiiii", 20, false, false, "Arial");
    expect(long.w).toBeGreaterThan(short.w);
    expect([short.h, long.h]).toEqual([25, 25]);
  });
});

describe.skipIf(!inBrowser)("the drawn area", () => {
  const shape = (fields: Record<string, unknown>) => ({ ...base, id: "s1", ...fields }) as Shape;
  const text = { kind: "text", x: 30, y: 20, fontSize: 28, fontFamily: "Segoe UI", bold: true, italic: true };

  it.each<[string, Shape]>([
    ["a thin rectangle", shape({ kind: "rect", x: 20, y: 30, w: 120, h: 80 })],
    ["a thick rectangle given the other way round", shape({ kind: "rect", x: 150, y: 120, w: -110, h: -70, width: 14 })],
    ["a rounded rectangle", shape({ kind: "rect", x: 20, y: 30, w: 120, h: 90, width: 4, radius: 24 })],
    ["a rectangle rounded more than it is high", shape({ kind: "rect", x: 20, y: 30, w: 150, h: 30, width: 6, radius: 99 })],
    ["a rectangle of two pixels", shape({ kind: "rect", x: 60, y: 60, w: 2, h: 2, width: 3 })],
    ["an ellipse", shape({ kind: "ellipse", x: 30, y: 20, w: 130, h: 90, width: 10 })],
    ["an ellipse of no width", shape({ kind: "ellipse", x: 80, y: 20, w: 0, h: 60, width: 2 })],
    ["a line", shape({ kind: "line", x1: 20, y1: 140, x2: 170, y2: 25, width: 8 })],
    ["an arrow", shape({ kind: "arrow", x1: 170, y1: 140, x2: 30, y2: 40, width: 3 })],
    ["a short arrow with a big head", shape({ kind: "arrow", x1: 100, y1: 80, x2: 104, y2: 83, width: 12 })],
    // Turning back at (170, 40), the curve rises some 8 px above the points.
    ["a pen stroke that swings past its points", shape({ kind: "pen", points: [20, 40, 170, 40, 190, 150], width: 2 })],
    ["a pen stroke of two points", shape({ kind: "pen", points: [90, 90, 95, 92], width: 9 })],
    ["italic bold text of two lines", shape({ ...text, text: "Ágjy Wf\nÉtude ÅÇ", underline: true })],
    ["text that starts with a space and ends with italics", shape({ ...text, text: " fff ", underline: false, fontSize: 40 })],
    ["a redaction off the pixel grid", shape({ kind: "pixelate", x: 20.4, y: 30.6, w: 101.3, h: 57.5, width: 5, seed: "abc" })],
    ["a marker with a leader", shape({ kind: "marker", x: 60, y: 60, leader: { x: 150, y: 130 } })],
  ])("holds every pixel of %s", (_, s) => {
    const ctx = new OffscreenCanvas(200, 160).getContext("2d")!;
    const measure = textMeasurer(ctx);
    const doc = docOf(s);
    drawShapes({ ctx, bgPixels: null, measure }, doc);
    const drawn = coverage(ctx, shapesDrawnArea(doc, measure));
    expect(drawn.painted).toBeGreaterThan(0);
    expect(drawn.outside).toEqual([]);
  });

  it("is the bands along a rectangle's outline, not its inside, and nothing for what is not drawn", () => {
    const measure = textMeasurer(new OffscreenCanvas(1, 1).getContext("2d")!);
    const rect = shape({ kind: "rect", x: 20, y: 30, w: 300, h: 200, width: 4 });
    const read = shapeDrawnArea(rect, docOf(rect), measure).reduce((sum, r) => sum + r.w * r.h, 0);
    expect(read).toBeLessThan((300 * 200) / 4);
    for (const nothing of [
      { ...rect, hidden: true },
      shape({ kind: "arrow", x1: 5, y1: 5, x2: 5, y2: 5 }),
      shape({ kind: "pixelate", x: 5, y: 5, w: 0, h: 9, seed: "a" }),
      shape({ kind: "pen", points: [] }),
    ])
      expect(shapeDrawnArea(nothing, docOf(nothing), measure)).toEqual([]);
  });
});

describe.skipIf(!inBrowser)("loadBackground", () => {
  it("decodes the picture and reads its pixels", async () => {
    const source = new OffscreenCanvas(3, 2);
    const ctx = source.getContext("2d")!;
    ctx.fillStyle = "#00ff00";
    ctx.fillRect(0, 0, 3, 2);
    const url = URL.createObjectURL(await source.convertToBlob({ type: "image/png" }));
    try {
      const bg = await loadBackground(url);
      expect([bg.width, bg.height, bg.bitmap.width, bg.pixels.width]).toEqual([3, 2, 3, 3]);
      expect([...bg.pixels.data.slice(0, 4)]).toEqual([0, 255, 0, 255]);
    } finally {
      URL.revokeObjectURL(url);
    }
  });

  it("fails with the status of an unsuccessful response", async () => {
    vi.stubGlobal("fetch", async () => new Response(null, { status: 404 }));
    await expect(loadBackground("asset://localhost/x.png")).rejects.toThrow("background fetch failed: 404");
  });
});
