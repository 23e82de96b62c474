// The inspector's selection rules: heading, tracking summary and status, the ops it builds for the
// selected shapes (only the shapes that change), and the playhead buttons' spans.
import { describe, expect, it } from "vitest";
import type { BoxShape, DocOp, LineShape, Shape } from "../../shared/editor/annotationModel";
import type { TextMeasurer } from "../../shared/editor/shapeGeometry";
import {
  followOps,
  retimeOps,
  selectionHeading,
  selectionTracking,
  selectionTrackStatus,
  sliderCoalesceKey,
  trackingModeOps,
} from "./inspector";
import { trackRequestFor } from "./tracks";

const measure: TextMeasurer = (text, size) => ({ w: text.length * size * 0.5, h: size });
const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const box = (id: string, kind: "rect" | "ellipse", over: Partial<BoxShape> = {}): BoxShape => ({
  id, kind, x: 100, y: 200, w: 64, h: 48, ...style, ...over,
});
const arrow = (id: string, over: Partial<LineShape> = {}): LineShape => ({
  id, kind: "arrow", x1: 0, y1: 0, x2: 100, y2: 50, ...style, ...over,
});
const tracked = { anchor: 1500, time: { start: 1000, end: 5000 } };
/** The shapes the ops put in place; every op must be a replace of that shape. */
const afters = (ops: readonly DocOp[]): Shape[] =>
  ops.map((op) => {
    if (op.type !== "replace" || op.id !== op.after.id) throw new Error(`not a replace: ${JSON.stringify(op)}`);
    return op.after;
  });

describe("selection summary", () => {
  it("names one shape by its kind and several by their count", () => {
    expect(selectionHeading([box("a", "ellipse")])).toBe("Ellipse");
    expect(selectionHeading([arrow("a")])).toBe("Arrow");
    expect(selectionHeading([box("a", "rect"), arrow("b"), box("c", "ellipse")])).toBe("3 annotations");
  });

  it.each([
    ["an ellipse and a rectangle: no mode", [box("e", "ellipse"), box("r", "rect")], { follows: true, anyFollows: true, mode: null, anyObject: true }],
    ["two rectangles: screen", [box("a", "rect"), box("b", "rect")], { follows: true, anyFollows: true, mode: "screen", anyObject: false }],
    ["a rectangle set to object", [box("a", "rect", { trackingMode: "object" })], { follows: true, anyFollows: true, mode: "object", anyObject: true }],
    ["one of two not following", [box("a", "rect", { track: false }), box("b", "rect")], { follows: false, anyFollows: true, mode: "screen", anyObject: false }],
    ["none following", [box("a", "rect", { track: false })], { follows: false, anyFollows: false, mode: "screen", anyObject: false }],
  ] as const)("%s", (_, shapes, expected) => {
    expect(selectionTracking(shapes)).toEqual(expected);
  });
});

describe("ops for the selected shapes", () => {
  it("set track and mode only on the shapes whose value changes", () => {
    const shapes: Shape[] = [box("e", "ellipse"), box("r", "rect", { track: false }), arrow("a", { track: true })];
    expect(afters(followOps(shapes, true))).toEqual([{ ...shapes[1], track: true }]);
    expect(afters(followOps(shapes, false)).map((s) => [s.id, s.track])).toEqual([["e", false], ["a", false]]);
    // An ellipse tracks objects unless told otherwise, every other kind the screen.
    expect(afters(trackingModeOps(shapes, "object")).map((s) => s.id)).toEqual(["r", "a"]);
    expect(afters(trackingModeOps(shapes, "screen"))).toEqual([{ ...shapes[0], trackingMode: "screen" }]);
    expect(trackingModeOps([box("e", "ellipse")], "object")).toEqual([]);
  });

  it("key slider inputs by group and members", () => {
    expect(sliderCoalesceKey("cursor", { size: 2 })).toBe("video:cursor:size");
    expect(sliderCoalesceKey("trim", { start: 0, end: 10 })).toBe("video:trim:start,end");
  });
});

describe("tracking status", () => {
  const a = box("a", "rect", tracked);
  const b = box("b", "ellipse", tracked);
  const keyA = trackRequestFor(a, measure)!.key;
  const keyB = trackRequestFor(b, measure)!.key;
  const status = (shapes: Shape[], pending: string[], failed: string[]) =>
    selectionTrackStatus(shapes, measure, new Set(pending), new Set(failed));

  it.each([
    ["no shape with a request", [box("c", "rect"), box("d", "rect", { ...tracked, track: false })], [], [], { state: "none" }],
    ["pending wins over failed", [a, b], [keyA], [keyB], { state: "pending" }],
    ["failed names only the failed keys", [a, b], [], [keyB], { state: "failed", keys: [keyB] }],
    ["neither: following", [a, b], [], [], { state: "following" }],
    ["keys of other shapes do not count", [a], [keyB], [keyB], { state: "following" }],
  ])("%s", (_, shapes, pending, failed, expected) => {
    expect(status(shapes, pending, failed)).toEqual(expected);
  });
});

describe("playhead buttons", () => {
  const tracks = new Map<string, number[]>();
  const spans = (ops: DocOp[] | null) => ops && afters(ops).map((s) => [s.id, s.time!.start, s.time!.end]);

  it.each([
    ["start after the end: the last 100 ms", "start", 9000, [["a", 4900, 5000], ["b", 7900, 8000]]],
    ["start before the start: widened", "start", 500, [["a", 500, 5000], ["b", 500, 8000]]],
    ["start inside one span only", "start", 6000, [["a", 4900, 5000], ["b", 6000, 8000]]],
    ["end before the start: the first 100 ms", "end", 500, [["a", 1000, 1100], ["b", 2000, 2100]]],
    ["end after the end: widened", "end", 9000, [["a", 1000, 9000], ["b", 2000, 9000]]],
  ] as const)("%s", (_, edge, p, expected) => {
    const shapes: Shape[] = [
      box("a", "rect", { time: { start: 1000, end: 5000 } }),
      box("b", "rect", { time: { start: 2000, end: 8000 } }),
      box("untimed", "rect"),
    ];
    expect(spans(retimeOps(shapes, edge, p, tracks, measure))).toEqual(expected);
  });

  it("give no op for a span that stays, and null when no shape has a span", () => {
    const at = box("a", "rect", { time: { start: 1000, end: 5000 } });
    expect(retimeOps([at], "start", 1000, tracks, measure)).toEqual([]);
    expect(retimeOps([box("untimed", "rect")], "start", 1000, tracks, measure)).toBeNull();
  });

  it("move an anchor left outside the span to where the track has the shape", () => {
    const shape = box("a", "rect", tracked);
    const key = trackRequestFor(shape, measure)!.key;
    const moved = new Map([[key, [0, 0, 0, 1, 1, 1, 3000, 40, -10, 1, 1, 1]]]);
    const [after] = afters(retimeOps([shape], "start", 3000, moved, measure)!);
    expect(after).toMatchObject({ anchor: 3000, time: { start: 3000, end: 5000 }, x: 140, y: 190 });
  });
});
