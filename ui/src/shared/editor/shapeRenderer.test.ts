// Drawing calls recorded on a fake context, for what pixels cannot show; pixels are checked in shapeRenderer.browser.test.ts.
import { describe, expect, it } from "vitest";
import { insertShape, newDocument, type AnnotationDoc, type Shape } from "./annotationModel";
import { drawShape, fontString, type Context2D, type DrawContext } from "./shapeRenderer";

type Call = [string, ...unknown[]];

/** A context that records every method call and every property set, in order. */
function recorder(): { dc: DrawContext; calls: Call[] } {
  const calls: Call[] = [];
  const ctx = new Proxy({} as Record<string, unknown>, {
    get: (_, name: string) => (...args: unknown[]) => {
      calls.push([name, ...args]);
      return name === "measureText" ? { width: 10 } : undefined;
    },
    set: (_, name: string, value) => {
      calls.push([`${name}=`, value]);
      return true;
    },
  }) as unknown as Context2D;
  return { dc: { ctx, bgPixels: null, measure: (t) => ({ w: t.length * 7, h: 25 }) }, calls };
}

function draw(shape: Shape, doc: AnnotationDoc = insertShape(newDocument({ path: "", width: 1, height: 1 }), shape)): Call[] {
  const { dc, calls } = recorder();
  drawShape(dc, doc, shape);
  return calls;
}

const base = { id: "s", color: "#FF0000", width: 4, opacity: 1, hidden: false };
const named = (calls: Call[], name: string) => calls.filter((c) => c[0] === name);

describe("drawShape", () => {
  it("draws nothing at all for an arrow of length 0", () => {
    const calls = draw({ ...base, kind: "arrow", x1: 5, y1: 5, x2: 5, y2: 5 });
    expect(calls.map((c) => c[0])).toEqual(["save", "globalAlpha=", "restore"]);
  });

  it("strokes a line of length 0 as a segment from its point to itself, halo first", () => {
    const calls = draw({ ...base, opacity: 0.5, kind: "line", x1: 5, y1: 6, x2: 5, y2: 6 });
    expect(named(calls, "globalAlpha=")).toEqual([["globalAlpha=", 0.5]]);
    expect(named(calls, "lineTo")).toEqual([["lineTo", 5, 6], ["lineTo", 5, 6]]);
    expect(named(calls, "lineWidth=")).toEqual([["lineWidth=", 6], ["lineWidth=", 4]]);
    expect(named(calls, "strokeStyle=")).toEqual([["strokeStyle=", "rgba(0,0,0,0.25)"], ["strokeStyle=", "#FF0000"]]);
    expect(named(calls, "stroke")).toHaveLength(2);
    expect(calls.at(-1)).toEqual(["restore"]);
  });

  it.each([
    [1, 10],
    [2, 10],
    [5, 20],
    [16, 64],
  ])("an arrow of width %s has a head of size %s, its shaft ending 0.7 of it before the tip", (width, s) => {
    const calls = draw({ ...base, width, kind: "arrow", x1: 0, y1: 0, x2: 200, y2: 0 });
    const lines = named(calls, "lineTo");
    expect(lines[0]).toEqual(["lineTo", 200 - 0.7 * s, 0]);
    const [, cx, cy] = lines[2] as [string, number, number];
    expect(Math.hypot(200 - cx, cy)).toBeCloseTo(s, 9);
    expect(200 - cx).toBeCloseTo(s * Math.cos(Math.PI / 7), 9);
    expect(named(calls, "fill")).toHaveLength(1);
  });

  it.each<[number, string, number]>([
    [2, "lineTo", 1],
    [3, "bezierCurveTo", 2],
    [1, "lineTo", 1],
  ])("a pen stroke of %s points is drawn with %s × %s per stroke", (n, call, count) => {
    const points = [0, 0, 10, 5, 20, 0].slice(0, 2 * n);
    const calls = draw({ ...base, kind: "pen", points });
    expect(named(calls, call)).toHaveLength(2 * count);
    if (n === 3) expect(named(calls, "bezierCurveTo")[0]).toEqual(["bezierCurveTo", 10 / 6, 5 / 6, 10 - 20 / 6, 5, 10, 5]);
  });

  it("draws nothing for a pen stroke without points", () => {
    expect(named(draw({ ...base, kind: "pen", points: [] }), "stroke")).toHaveLength(0);
  });

  it.each([
    [28, 2],
    [10, 1],
  ])("underlines text of size %s with thickness %s and skips empty lines, keeping their height", (fontSize, t) => {
    const calls = draw({
      ...base, kind: "text", x: 3, y: 10, text: "ab\n\ncd", fontSize, fontFamily: "Arial", bold: false, italic: false, underline: true,
    });
    expect(named(calls, "fillText").map((c) => c[3])).toEqual([10, 10 + fontSize * 1.25, 10 + 2 * fontSize * 1.25]);
    const underlines = named(calls, "moveTo");
    expect(underlines.map((c) => c[2])).toEqual([10 + fontSize * 1.05, 10 + fontSize * 1.05, 10 + 2.5 * fontSize + fontSize * 1.05, 10 + 2.5 * fontSize + fontSize * 1.05]);
    expect(named(calls, "lineTo")[0]).toEqual(["lineTo", 3 + 14, 10 + fontSize * 1.05]);
    const widthAfter = (i: number) => calls.slice(i).find((c) => c[0] === "lineWidth=")![1];
    const underlineWidths = calls.flatMap((c, i) => (c[0] === "moveTo" ? [widthAfter(i)] : []));
    expect(underlineWidths).toEqual([t + 2, t, t + 2, t]);
  });

  it.each([
    ["#FFCC00", "#1C1C1E"],
    ["#ffcc00", "#1C1C1E"],
    ["#ffffff", "#1C1C1E"],
    ["#007AFF", "#FFFFFF"],
  ])("a %s marker carries its number in %s on a disc of radius 14", (color, ink) => {
    const second: Shape = { ...base, id: "m2", color, width: 16, kind: "marker", x: 30, y: 40 };
    const doc = insertShape(insertShape(newDocument({ path: "", width: 1, height: 1 }), { ...second, id: "m1" }), second);
    const calls = draw(second, doc);
    expect(named(calls, "arc").map((c) => c[3])).toEqual([15, 14]);
    expect(named(calls, "fillStyle=").at(-1)).toEqual(["fillStyle=", ink]);
    expect(named(calls, "fillText")).toEqual([["fillText", "2", 30, 40.5]]);
  });

  it("draws a rectangle with rounded corners only when its radius is above 0", () => {
    const rect = (radius: number): Shape => ({ ...base, kind: "rect", x: 1, y: 2, w: 3, h: 4, radius });
    expect(named(draw(rect(0)), "rect")).toHaveLength(2);
    expect(named(draw(rect(5)), "roundRect")).toEqual([["roundRect", 1, 2, 3, 4, 5], ["roundRect", 1, 2, 3, 4, 5]]);
  });
});

describe("fontString", () => {
  it.each<[number, boolean, boolean | undefined, string | undefined, string]>([
    [20, false, undefined, undefined, '400 20px "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif'],
    [15, true, true, "Georgia", 'italic 700 15px "Georgia", "Segoe UI", system-ui, sans-serif'],
  ])("%s px, bold %s, italic %s, %s", (size, bold, italic, family, text) => {
    expect(fontString(size, bold, italic, family)).toBe(text);
  });
});
