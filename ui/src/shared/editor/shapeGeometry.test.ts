import { describe, expect, it } from "vitest";
import { insertShape, newDocument, type Shape } from "./annotationModel";
import {
  constrainSquare,
  distanceToSegment,
  hitShape,
  hitTest,
  rectsOverlap,
  resizeShape,
  shapeBounds,
  shapeHandles,
  snap45,
  translateShape,
} from "./shapeGeometry";

const measure = (text: string, size: number) => ({ w: text.length * size * 0.5, h: size * 1.25 });
const base = { color: "#FF0000", width: 2, opacity: 1, hidden: false };
const rect = (x: number, y: number, w: number, h: number, width = 2, id = "r"): Shape => ({
  ...base, id, kind: "rect", x, y, w, h, radius: 0, width,
});
const ellipse = (x: number, y: number, w: number, h: number): Shape => ({ ...base, id: "e", kind: "ellipse", x, y, w, h });
const pen = (...points: number[]): Shape => ({ ...base, id: "p", kind: "pen", points });
const text = (value: string): Shape => ({
  ...base, id: "t", kind: "text", x: 10, y: 20, text: value, fontSize: 20, fontFamily: "Arial", bold: false, italic: false, underline: false,
});
const marker = (leader?: { x: number; y: number }): Shape => ({ ...base, id: "m", kind: "marker", x: 50, y: 50, width: 16, ...(leader ? { leader } : {}) });
const redact = (x: number, y: number, w: number, h: number): Shape => ({ ...base, id: "x", kind: "pixelate", x, y, w, h, seed: "s" });
const hit = (s: Shape, px: number, py: number, tol = 6) => hitShape(s, px, py, tol, measure);

describe("hitShape", () => {
  it.each<[string, Shape, number, number, boolean]>([
    ["rect centre", rect(0, 0, 100, 100), 50, 50, false],
    ["rect 6.9 inside", rect(0, 0, 100, 100), 6.9, 50, true],
    ["rect exactly 7 inside, on the inner edge", rect(0, 0, 100, 100), 7, 50, false],
    ["rect 7 outside", rect(0, 0, 100, 100), -7, 50, true],
    ["rect 7.1 outside", rect(0, 0, 100, 100), -7.1, 50, false],
    ["small thick rect centre", rect(0, 0, 10, 10, 4), 5, 5, true],
    ["small thick rect grown by 8", rect(0, 0, 10, 10, 4), 18, -8, true],
    ["small ellipse tested as its box", ellipse(0, 0, 10, 100), 5, 95, true],
    ["large ellipse centre", ellipse(0, 0, 100, 60), 50, 30, false],
    ["large ellipse outline", ellipse(0, 0, 100, 60), 103, 30, true],
    ["redact inside", redact(0, 0, 100, 100), 50, 50, true],
    ["redact just beyond tolerance", redact(0, 0, 100, 100), 106.5, 50, false],
    ["text inside", text("hello"), 30, 30, true],
    ["marker within 14 + tolerance", marker(), 50 + 20, 50, true],
    ["marker beyond 14 + tolerance, whatever the width", marker(), 50 + 20.5, 50, false],
    ["marker leader within 2 + tolerance", marker({ x: 150, y: 50 }), 120, 58, true],
    ["marker leader beyond", marker({ x: 150, y: 50 }), 120, 58.5, false],
    ["one-point pen within reach", pen(10, 10), 17, 10, true],
    ["one-point pen beyond reach", pen(10, 10), 17.5, 10, false],
    ["pen along its straight segments", pen(0, 0, 100, 0, 100, 100), 100, 50, true],
    ["empty pen", pen(), 0, 0, false],
  ])("%s", (_, shape, px, py, expected) => {
    expect(hit(shape, px, py)).toBe(expected);
  });
});

describe("hitTest", () => {
  it("takes the topmost visible shape and passes over hidden ones", () => {
    let d = newDocument({ path: "", width: 10, height: 10 });
    d = insertShape(d, redact(0, 0, 50, 50));
    d = insertShape(d, { ...redact(0, 0, 50, 50), id: "top" });
    expect(hitTest(d, 10, 10, 6, measure)).toBe("top");
    d = insertShape(d, { ...redact(0, 0, 50, 50), id: "hid", hidden: true });
    expect(hitTest(d, 10, 10, 6, measure)).toBe("top");
    expect(hitTest(d, 90, 90, 6, measure)).toBeUndefined();
  });
});

describe("bounds", () => {
  it.each<[string, Shape, object]>([
    ["rect as stored", rect(5, 6, 7, 8, 16), { x: 5, y: 6, w: 7, h: 8 }],
    ["line normalized", { ...base, id: "l", kind: "line", x1: 10, y1: 2, x2: 4, y2: 8 }, { x: 4, y: 2, w: 6, h: 6 }],
    ["one-point pen", pen(3, 4), { x: 3, y: 4, w: 0, h: 0 }],
    ["empty pen", pen(), { x: 0, y: 0, w: 0, h: 0 }],
    ["empty text: one line, a space wide", text(""), { x: 10, y: 20, w: 10, h: 25 }],
    ["two lines, widest wins", text("ab\nabcd"), { x: 10, y: 20, w: 40, h: 50 }],
    ["marker", marker(), { x: 36, y: 36, w: 28, h: 28 }],
    ["marker with leader", marker({ x: 100, y: 40 }), { x: 36, y: 36, w: 64, h: 28 }],
  ])("%s", (_, shape, expected) => {
    expect(shapeBounds(shape, measure)).toEqual(expected);
  });

  it("rectsOverlap is false for rectangles that only share an edge", () => {
    expect(rectsOverlap({ x: 0, y: 0, w: 10, h: 10 }, { x: 10, y: 0, w: 10, h: 10 })).toBe(false);
    expect(rectsOverlap({ x: 0, y: 0, w: 10, h: 10 }, { x: 9.9, y: 9.9, w: 10, h: 10 })).toBe(true);
  });

  it("distanceToSegment clamps to the ends and handles a zero-length segment", () => {
    expect(distanceToSegment(13, 4, 0, 0, 10, 0)).toBe(5);
    expect(distanceToSegment(5, 3, 0, 0, 10, 0)).toBe(3);
    expect(distanceToSegment(3, 4, 0, 0, 0, 0)).toBe(5);
  });
});

describe("constraints", () => {
  const deg = (a: number) => (a * Math.PI) / 180;
  it.each([
    [20, 0],
    [25, 45],
    [100, 90],
    [-22.5 + 0.001, 0],
    [22.5, 45],
  ])("snap45 turns %s degrees to %s, keeping the length", (from, to) => {
    const p = snap45(0, 0, 10 * Math.cos(deg(from)), 10 * Math.sin(deg(from)));
    expect(p.x).toBeCloseTo(10 * Math.cos(deg(to)), 9);
    expect(p.y).toBeCloseTo(10 * Math.sin(deg(to)), 9);
  });

  it("snap45 of the anchor itself returns the anchor", () => {
    expect(snap45(3, 4, 3, 4)).toEqual({ x: 3, y: 4 });
  });

  it.each([
    [0, -5, { x: 5, y: -5 }],
    [-3, 8, { x: -8, y: 8 }],
    [4, 2, { x: 4, y: 4 }],
  ])("constrainSquare to (%s, %s)", (px, py, expected) => {
    expect(constrainSquare(0, 0, px, py)).toEqual(expected);
  });
});

describe("translation", () => {
  it("moves every point of a pen and leaves a marker without a leader without one", () => {
    expect(translateShape(pen(1, 2, 3, 4), 10, 20)).toMatchObject({ points: [11, 22, 13, 24] });
    const m = translateShape(marker(), 1, 1);
    expect(m).toMatchObject({ x: 51, y: 51, id: "m" });
    expect("leader" in m).toBe(false);
    expect(translateShape(marker({ x: 0, y: 0 }), 1, 2)).toMatchObject({ leader: { x: 1, y: 2 } });
  });
});

describe("handles and resize", () => {
  it("lists box handles from nw clockwise, line ends, and a marker's leader", () => {
    expect(shapeHandles(rect(0, 0, 10, 20)).map((h) => [h.handle, h.x, h.y])).toEqual([
      ["nw", 0, 0], ["n", 5, 0], ["ne", 10, 0], ["e", 10, 10], ["se", 10, 20], ["s", 5, 20], ["sw", 0, 20], ["w", 0, 10],
    ]);
    expect(shapeHandles(marker({ x: 1, y: 2 }))).toEqual([{ handle: "p2", x: 1, y: 2 }]);
    expect([shapeHandles(marker()), shapeHandles(pen(1, 1)), shapeHandles(text("a"))]).toEqual([[], [], []]);
  });

  it.each<[string, Shape, string, number, number, boolean, object]>([
    ["e past the left side flips", rect(10, 0, 20, 10), "e", 0, 5, false, { x: 0, w: 10 }],
    ["se with shift squares", rect(0, 0, 100, 50), "se", 80, 20, true, { x: 0, y: 0, w: 80, h: 80 }],
    ["nw with shift squares about se", rect(0, 0, 100, 100), "nw", 50, 80, true, { x: 50, y: 50, w: 50, h: 50 }],
    ["n with shift is a plain n", rect(0, 0, 100, 50), "n", 80, 20, true, { x: 0, y: 20, w: 100, h: 30 }],
    ["box may reach zero size", redact(0, 0, 10, 10), "s", 3, 0, false, { h: 0, seed: "s" }],
  ])("%s", (_, shape, handle, px, py, shift, expected) => {
    expect(resizeShape(shape, handle, px, py, shift)).toMatchObject(expected);
  });

  it("moves line ends, snapping with shift about the other end", () => {
    const line: Shape = { ...base, id: "l", kind: "arrow", x1: 0, y1: 0, x2: 10, y2: 0 };
    expect(resizeShape(line, "p1", 5, 5, false)).toMatchObject({ x1: 5, y1: 5, x2: 10, y2: 0 });
    const snapped = resizeShape(line, "p2", 10, 1, true) as { x2: number; y2: number };
    expect(snapped.x2).toBeCloseTo(Math.hypot(10, 1), 9);
    expect(snapped.y2).toBeCloseTo(0, 9);
  });

  it("shift on a marker's leader has no effect; other kinds and handles come back as given", () => {
    const m = marker({ x: 0, y: 0 });
    expect(resizeShape(m, "p2", 33, 7, true)).toMatchObject({ leader: { x: 33, y: 7 } });
    const plain = marker();
    expect(resizeShape(plain, "p2", 1, 1, false)).toBe(plain);
    const t = text("a");
    expect(resizeShape(t, "se", 1, 1, false)).toBe(t);
  });
});
