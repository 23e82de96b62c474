import { afterEach, describe, expect, it, vi } from "vitest";
import {
  addOps,
  applyOp,
  applyOps,
  docUsesId,
  insertShape,
  markerNumber,
  newDocument,
  newRedactSeed,
  newShapeId,
  normalizeDocument,
  removeOps,
  replaceOps,
  shapeListLabel,
  type AnnotationDoc,
  type DocOp,
  type MarkerShape,
  type Shape,
  type TextShape,
  type VideoSettings,
} from "./annotationModel";

const bg = { path: "/tmp/cap.png", width: 100, height: 80 };

function rect(id: string, x = 0): Shape {
  return { id, kind: "rect", color: "#FF3B30", width: 2, opacity: 1, hidden: false, x, y: 0, w: 10, h: 10, radius: 0 };
}
function marker(id: string): MarkerShape {
  return { id, kind: "marker", color: "#FF3B30", width: 2, opacity: 1, hidden: false, x: 5, y: 5 };
}
function text(id: string, value: string, extra: Partial<TextShape> = {}): TextShape {
  return {
    id, kind: "text", color: "#FFFFFF", width: 2, opacity: 1, hidden: false, x: 0, y: 0, text: value,
    fontSize: 20, fontFamily: "Arial", bold: false, italic: false, underline: false, ...extra,
  };
}
function docOf(...shapes: Shape[]): AnnotationDoc {
  return shapes.reduce((d, s) => insertShape(d, s), newDocument(bg));
}
const ids = (d: AnnotationDoc) => d.shapes.map((s) => s.id);
const video: VideoSettings = {
  durationMs: 5000,
  cursor: { show: true, size: 1.5, smoothing: "smooth", hideWhenIdle: true, trail: false },
  clicks: { show: true, leftColor: "#007AFF", rightColor: "#FF9500", size: 28 },
  keys: { show: true, mode: "shortcuts", position: "bottom", size: 22 },
  speed: { idle: true, idleSpeed: 8, typing: true, showBadge: true },
  tracking: { auto: true },
  trim: { start: 0, end: 5000 },
  segments: [{ id: "seg1", start: 0, end: 100, speed: 2 }],
};

afterEach(() => vi.restoreAllMocks());

describe("ids", () => {
  it.each([
    [0.5, "i0000000"],
    [0, "00000000"],
    [0.123456789, (0.123456789).toString(36).slice(2, 10)],
  ])("pads the base-36 digits of %s to eight", (r, id) => {
    vi.spyOn(Math, "random").mockReturnValue(r);
    expect(newShapeId()).toBe(id);
  });

  it("draws again while the id is taken", () => {
    vi.spyOn(Math, "random").mockReturnValueOnce(0.5).mockReturnValueOnce(0.5).mockReturnValueOnce(0.75);
    const d = docOf(rect("i0000000"));
    expect(newShapeId((id) => docUsesId(d, id))).toBe("r0000000");
    expect(Math.random).toHaveBeenCalledTimes(3);
  });

  it("draws again an id that an object would list before its other keys, and keeps one led by a zero", () => {
    // 0.25 is "0.9" in base 36, 1/36 is "0.1"; 1/36² is "0.01".
    vi.spyOn(Math, "random").mockReturnValueOnce(0.25).mockReturnValueOnce(1 / 36).mockReturnValueOnce(1 / 1296);
    expect(newShapeId()).toBe("01000000");
    expect(Math.random).toHaveBeenCalledTimes(3);
    const stored = JSON.parse(JSON.stringify(Object.fromEntries([["b0000000", 1], ["01000000", 2]])));
    expect(Object.keys(stored)).toEqual(["b0000000", "01000000"]);
  });

  it("docUsesId sees shapes, markers and speed segments", () => {
    const d = { ...docOf(rect("r1"), marker("m1")), video };
    expect(["r1", "m1", "seg1", "zz"].map((id) => docUsesId(d, id))).toEqual([true, true, true, false]);
  });

  it("newRedactSeed is 32 lower-case hex digits", () => {
    expect(newRedactSeed()).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe("add, replace and remove", () => {
  it.each([
    [99, ["a", "b", "n"]],
    [-3, ["n", "a", "b"]],
    [1, ["a", "n", "b"]],
  ])("add at index %s", (index, order) => {
    const r = applyOp(docOf(rect("a"), rect("b")), { type: "add", shape: rect("n"), index });
    expect(r.changed).toBe(true);
    expect(ids(r.doc)).toEqual(order);
  });

  it("add of an existing id replaces that shape where it stands and shares the others", () => {
    const d = docOf(rect("a"), rect("b"), rect("c"));
    const moved = rect("b", 50);
    const r = applyOp(d, { type: "add", shape: moved, index: 0 });
    expect(r.changed).toBe(true);
    expect(ids(r.doc)).toEqual(["a", "b", "c"]);
    expect(r.doc.shapes[1]).toBe(moved);
    expect(r.doc.shapes[0]).toBe(d.shapes[0]);
    expect(r.doc.markerOrder).toBe(d.markerOrder);
    expect(r.doc.background).toBe(d.background);
  });

  it("replace of a present shape counts as a change even with an equal value", () => {
    const d = docOf(rect("a"));
    const r = applyOp(d, { type: "replace", id: "a", after: rect("a") });
    expect(r.changed).toBe(true);
    expect(r.doc).not.toBe(d);
  });

  it("replace of a missing id inserts on top, a marker taking the highest number", () => {
    const d = docOf(marker("m1"), rect("a"));
    const m2 = marker("m2");
    const r = applyOp(d, { type: "replace", id: "m2", after: m2 });
    expect(r.changed).toBe(true);
    expect(r.doc.shapes.at(-1)).toBe(m2);
    expect(r.doc.markerOrder).toEqual(["m1", "m2"]);
  });

  it("remove of an unknown id returns the very document", () => {
    const d = docOf(rect("a"));
    expect(applyOp(d, { type: "remove", id: "zz" })).toEqual({ doc: d, changed: false });
    expect(applyOp(d, { type: "remove", id: "zz" }).doc).toBe(d);
  });

  it("removing marker 2 of three renumbers the third", () => {
    const d = docOf(marker("m1"), marker("m2"), marker("m3"));
    const r = applyOp(d, { type: "remove", id: "m2" });
    expect(markerNumber(r.doc, "m3")).toBe(2);
    expect(markerNumber(r.doc, "m2")).toBe(0);
  });
});

describe("reorder", () => {
  const d = docOf(rect("a"), rect("b"), rect("c"), rect("d"), rect("e"));
  it.each([
    ["the present order", ["a", "b", "c", "d", "e"]],
    ["only unknown ids", ["x", "y"]],
    ["two in their present order", ["b", "d"]],
    ["nothing", []],
  ])("listing %s returns the very document", (_, list) => {
    expect(applyOp(d, { type: "reorder", ids: list }).doc).toBe(d);
  });

  it("listing two of five reversed swaps just those two", () => {
    const r = applyOp(d, { type: "reorder", ids: ["d", "b"] });
    expect(ids(r.doc)).toEqual(["a", "d", "c", "b", "e"]);
    expect(r.doc.shapes[1]).toBe(d.shapes[3]);
  });

  it("a full list sets the whole order; a repeated id neither duplicates nor loses a shape", () => {
    expect(ids(applyOp(d, { type: "reorder", ids: ["e", "d", "c", "b", "a"] }).doc)).toEqual(["e", "d", "c", "b", "a"]);
    expect(ids(applyOp(d, { type: "reorder", ids: ["c", "a", "c"] }).doc).sort()).toEqual(["a", "b", "c", "d", "e"]);
  });
});

describe("renumber", () => {
  const d = docOf(marker("m1"), marker("m2"), marker("m3"), rect("r"));
  it.each([
    ["m3", 0, ["m3", "m1", "m2"]],
    ["m3", -4, ["m3", "m1", "m2"]],
    ["m1", 9, ["m2", "m3", "m1"]],
    ["m1", 2, ["m2", "m1", "m3"]],
  ])("%s to %s", (id, position, order) => {
    const r = applyOp(d, { type: "renumber", id, position });
    expect(r.doc.markerOrder).toEqual(order);
    expect(r.doc.shapes).toBe(d.shapes);
  });

  it.each([
    ["m2", 2],
    ["r", 1],
    ["zz", 1],
  ])("%s to %s changes nothing", (id, position) => {
    expect(applyOp(d, { type: "renumber", id, position }).doc).toBe(d);
  });
});

describe("normalizeDocument", () => {
  it("returns the very document when it is already normal", () => {
    const d = docOf(marker("m1"), text("t", "hi"), { ...rect("p"), kind: "pixelate", seed: "s" } as Shape);
    expect(normalizeDocument(d)).toBe(d);
  });

  it("drops a listed removed marker and appends a missing one, in drawing order", () => {
    const d: AnnotationDoc = { ...docOf(marker("m1"), marker("m2"), marker("m3")), markerOrder: ["gone", "m2"] };
    const n = normalizeDocument(d);
    expect(n.markerOrder).toEqual(["m2", "m1", "m3"]);
    expect(n.shapes).toBe(d.shapes);
  });

  it("gives text without a family the default family and boolean style flags", () => {
    const stored = { ...text("t1", "a"), fontFamily: undefined, bold: undefined, italic: undefined, underline: undefined };
    const other = text("t2", "b", { bold: true });
    const d = docOf(stored as unknown as Shape, other);
    const [t1, t2] = normalizeDocument(d).shapes as TextShape[];
    expect(t1).toMatchObject({ fontFamily: "Segoe UI Variable Text", bold: false, italic: false, underline: false });
    expect(t2).toMatchObject({ fontFamily: "Arial", bold: true });
  });

  it("leaves text alone when every text has a family, even without style flags", () => {
    const loose = { ...text("t", "a"), bold: undefined } as unknown as Shape;
    const d = docOf(loose);
    expect(normalizeDocument(d)).toBe(d);
  });

  it("seeds an unseeded redaction with its own id", () => {
    const d = docOf({ ...rect("p1"), kind: "pixelate", seed: null } as unknown as Shape);
    expect(normalizeDocument(d).shapes[0]).toMatchObject({ id: "p1", seed: "p1" });
  });
});

describe("video settings and segments", () => {
  const vdoc: AnnotationDoc = { ...newDocument(bg), video };
  const plain = newDocument(bg);
  it.each<[string, AnnotationDoc, DocOp]>([
    ["a video op without video", plain, { type: "video", key: "cursor", patch: { show: false } }],
    ["equal values", vdoc, { type: "video", key: "cursor", patch: { show: true, size: 1.5 } }],
    ["an empty patch", vdoc, { type: "video", key: "trim", patch: {} }],
    ["an unknown group", vdoc, { type: "video", key: "nope" as "trim", patch: { a: 1 } }],
    ["a segment op without video", plain, { type: "segment", id: "s", after: null }],
    ["removing an unknown segment", vdoc, { type: "segment", id: "zz", after: null }],
    ["an equal segment", vdoc, { type: "segment", id: "seg1", after: { id: "seg1", start: 0, end: 100, speed: 2 } }],
  ])("%s changes nothing", (_, d, op) => {
    expect(applyOp(d, op).doc).toBe(d);
  });

  it("a patch writes over one group and shares the rest", () => {
    const r = applyOp(vdoc, { type: "video", key: "cursor", patch: { size: 2 } }).doc;
    expect(r.video!.cursor).toEqual({ ...video.cursor, size: 2 });
    expect(r.video!.clicks).toBe(video.clicks);
    expect(vdoc.video!.cursor.size).toBe(1.5);
  });

  it("segments are appended, replaced in place and removed", () => {
    const added = applyOp(vdoc, { type: "segment", id: "s2", after: { id: "s2", start: 200, end: 300, speed: 0 } }).doc;
    expect(added.video!.segments.map((s) => s.id)).toEqual(["seg1", "s2"]);
    const changed = applyOp(added, { type: "segment", id: "seg1", after: { id: "seg1", start: 0, end: 50, speed: 4 } }).doc;
    expect(changed.video!.segments.map((s) => [s.id, s.end])).toEqual([["seg1", 50], ["s2", 300]]);
    expect(applyOp(changed, { type: "segment", id: "seg1", after: null }).doc.video!.segments.map((s) => s.id)).toEqual(["s2"]);
  });
});

describe("labels", () => {
  const d = docOf(marker("m1"), marker("m2"));
  it.each<[Shape, string]>([
    [marker("m2"), "Marker 2"],
    [text("t", "  one  \n  two  "), "Text: one two"],
    [text("t", "abcdefghijklmnopqrstuvwxyz1234"), "Text: abcdefghijklmnopqrstuvwx…"],
    [{ ...rect("p"), kind: "pixelate", seed: "s" } as Shape, "Redact"],
    [{ ...rect("e"), kind: "ellipse" } as Shape, "Ellipse"],
  ])("%o is %s", (shape, label) => {
    expect(shapeListLabel(d, shape)).toBe(label);
  });
});

describe("applyOps and the builders", () => {
  it("a list of ops that change nothing returns the very document and 0", () => {
    const d = docOf(rect("a"), rect("b"));
    const r = applyOps(d, [...removeOps(["x"]), { type: "reorder", ids: ["a", "b"] }, { type: "renumber", id: "a", position: 1 }]);
    expect(r.doc).toBe(d);
    expect(r.changed).toBe(0);
  });

  it("counts the ops that changed something, each applied to the result before", () => {
    const d = docOf(rect("a"));
    const r = applyOps(d, [...addOps([rect("b"), rect("c")], 1), ...removeOps(["a", "zz"]), ...replaceOps([rect("b", 9)])]);
    expect(ids(r.doc)).toEqual(["b", "c"]);
    expect(r.changed).toBe(4);
    expect(addOps([rect("b"), rect("c")], 3).map((op) => op.type === "add" && op.index)).toEqual([3, 4]);
  });

  it("an op of an unknown type leaves the document intact", () => {
    const d = docOf(rect("a"));
    expect(applyOp(d, { type: "bogus" } as unknown as DocOp).doc).toBe(d);
  });
});
