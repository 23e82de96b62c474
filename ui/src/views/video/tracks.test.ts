// Which shapes are tracked and with what request, how samples move, scale and hide shapes at a
// time, the lens's mapping of edits back onto the stored document, retiming, and what is saved.
import { describe, expect, it } from "vitest";
import {
  type AnnotationDoc,
  type BoxShape,
  type DocOp,
  type LineShape,
  type MarkerShape,
  type PenShape,
  type PixelateShape,
  type Shape,
  type TextShape,
} from "../../shared/editor/annotationModel";
import { commitOps, historyUndo, newHistory } from "../../shared/editor/historyTree";
import type { TextMeasurer } from "../../shared/editor/shapeGeometry";
import {
  NEUTRAL_SAMPLE,
  anchorShapeAt,
  applyTrackSample,
  docAtTime,
  isShownAt,
  isTrackedShape,
  retimeShape,
  sameGeometry,
  shapeAtTime,
  trackRequestFor,
  trackSampleAt,
  trackingLens,
  trackingModeOf,
  tracksToSave,
  unviewTrackedOps,
  type SampleList,
  type TrackContext,
  type TrackSample,
} from "./tracks";
import { defaultVideoSettings } from "./videoSettings";

const measure: TextMeasurer = (text, size) => ({ w: text.length * size * 0.5, h: size });
const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
/** Follows content from 1500 ms, shown over 0–5000 ms. */
const followed = { anchor: 1500, time: { start: 0, end: 5000 } };

const rect = (over: Partial<BoxShape> = {}): BoxShape => ({
  id: "r1", kind: "rect", x: 100, y: 200, w: 64, h: 48, ...style, ...followed, ...over,
});
const ellipse = (over: Partial<BoxShape> = {}): BoxShape => ({ ...rect(), id: "e1", kind: "ellipse", ...over });
const arrow = (over: Partial<LineShape> = {}): LineShape => ({
  id: "a1", kind: "arrow", x1: 0, y1: 0, x2: 100, y2: 50, ...style, ...followed, ...over,
});
const marker = (over: Partial<MarkerShape> = {}): MarkerShape => ({
  id: "m1", kind: "marker", x: 50, y: 60, ...style, ...followed, ...over,
});
const pen = (over: Partial<PenShape> = {}): PenShape => ({
  id: "p1", kind: "pen", points: [10, 20, 40, 5, 30, 60], ...style, ...followed, ...over,
});
const text = (over: Partial<TextShape> = {}): TextShape => ({
  id: "t1", kind: "text", x: 5, y: 6, text: "ab\ncde", fontSize: 20, fontFamily: "Arial",
  bold: false, italic: false, underline: false, ...style, ...followed, ...over,
});
const pixelate = (over: Partial<PixelateShape> = {}): PixelateShape => ({
  id: "x1", kind: "pixelate", x: 10, y: 10, w: 20, h: 20, seed: "00", ...style, ...followed, ...over,
});

const doc = (shapes: Shape[], video = false): AnnotationDoc => ({
  version: 1,
  background: { path: "/tmp/poster.png", width: 1920, height: 1080 },
  shapes,
  markerOrder: shapes.filter((s) => s.kind === "marker").map((s) => s.id),
  ...(video ? { video: defaultVideoSettings(10_000) } : {}),
});

const keyOf = (shape: Shape) => trackRequestFor(shape, measure)!.key;
/** One sample per entry: [t, dx, dy, visible, sx, sy]. */
const samples = (...rows: number[][]): SampleList => rows.flat();
const sample = (over: Partial<TrackSample>): TrackSample => ({ ...NEUTRAL_SAMPLE, ...over });

describe("which shapes are tracked", () => {
  it.each([
    ["an ellipse without a mode", ellipse(), "object"],
    ["a rectangle without a mode", rect(), "screen"],
    ["an arrow without a mode", arrow(), "screen"],
    ["an ellipse set to screen", ellipse({ trackingMode: "screen" }), "screen"],
    ["a rectangle set to object", rect({ trackingMode: "object" }), "object"],
  ])("%s tracks in %s mode", (_, shape, mode) => {
    expect(trackingModeOf(shape)).toBe(mode);
    expect(trackRequestFor(shape, measure)!.object).toBe(mode === "object");
    expect(keyOf(shape).startsWith(`v2:${mode}:`)).toBe(true);
  });

  it.each([
    ["track off", rect({ track: false }), false],
    ["no anchor", rect({ anchor: undefined }), false],
    ["no time", rect({ time: undefined }), false],
    ["track absent", rect(), true],
    ["track on", rect({ track: true }), true],
  ])("%s: tracked %s, and without a request it is shown unmoved", (_, shape, tracked) => {
    expect(isTrackedShape(shape)).toBe(tracked);
    expect(trackRequestFor(shape, measure) !== null).toBe(tracked);
    if (!tracked) {
      const everywhere = new Map([[keyOf(rect()), samples([0, 40, 40, 1, 1, 1])]]);
      expect(shapeAtTime(shape, 1000, everywhere, measure)).toBe(shape);
    }
  });
});

describe("trackRequestFor", () => {
  it.each([
    ["an arrow: a box on its head", arrow(), { x: 68, y: 26, w: 64, h: 48 }],
    ["a marker with a leader: a box on the leader's end", marker({ leader: { x: 300, y: 400 } }), { x: 268, y: 376, w: 64, h: 48 }],
    ["a marker without a leader: a box on its point", marker(), { x: 18, y: 36, w: 64, h: 48 }],
    ["a rectangle: its bounds", rect(), { x: 100, y: 200, w: 64, h: 48 }],
    ["a pen stroke: the bounds of its points", pen(), { x: 10, y: 5, w: 30, h: 55 }],
    ["a text: its measured bounds", text(), { x: 5, y: 6, w: 30, h: 40 }],
    ["a line: its bounds, not a head box", { ...arrow(), kind: "line" } as LineShape, { x: 0, y: 0, w: 100, h: 50 }],
  ])("%s", (_, shape, box) => {
    expect(trackRequestFor(shape, measure)!.rect).toEqual(box);
  });

  it("builds the key from mode, anchor, box and range", () => {
    expect(trackRequestFor(ellipse(), measure)).toEqual({
      key: "v2:object:1500:100,200,64,48:0-5000",
      anchorMs: 1500,
      rect: { x: 100, y: 200, w: 64, h: 48 },
      startMs: 0,
      endMs: 5000,
      object: true,
    });
  });

  it("takes every number to the nearest whole, halves toward +∞, with sizes at least 1", () => {
    const shape = rect({ x: -10.5, y: -0.4, w: 0.4, h: 2.5, anchor: 1499.5, time: { start: 99.5, end: 4999.49 } });
    expect(trackRequestFor(shape, measure)).toEqual({
      key: "v2:screen:1500:-10,0,1,3:100-4999",
      anchorMs: 1500,
      rect: { x: -10, y: 0, w: 1, h: 3 },
      startMs: 100,
      endMs: 4999,
      object: false,
    });
    expect(keyOf(rect({ x: -12, y: -3 }))).toBe("v2:screen:1500:-12,-3,64,48:0-5000");
  });

  it("gives no request for a shape whose numbers are broken", () => {
    expect(trackRequestFor(rect({ x: Number.NaN }), measure)).toBeNull();
    expect(trackRequestFor(rect({ time: { start: 0, end: Infinity } }), measure)).toBeNull();
  });

  it.each([
    ["a move", rect({ x: 101 }), false],
    ["a resize", rect({ w: 70 }), false],
    ["a new time range", rect({ time: { start: 0, end: 6000 } }), false],
    ["a new anchor", rect({ anchor: 1600 }), false],
    ["a new mode", rect({ trackingMode: "object" }), false],
    ["a colour change", rect({ color: "#00FF00" }), true],
    ["a stroke width change", rect({ width: 8 }), true],
  ])("%s keeps the key: %s", (_, changed, same) => {
    expect(keyOf(changed) === keyOf(rect())).toBe(same);
  });
});

describe("trackSampleAt", () => {
  const list = samples([0, 0, 0, 1, 1, 1], [100, 5, -2, 1, 1.5, 0.5]);

  it.each([
    [-50, 0],
    [0, 0],
    [99.9, 0],
    [100, 5],
    [1e9, 5],
  ])("holds samples: at %s ms dx is %s", (t, dx) => {
    expect(trackSampleAt(list, t).dx).toBe(dx);
  });

  it("reads every member of the sample in force", () => {
    expect(trackSampleAt(list, 150)).toEqual({ dx: 5, dy: -2, visible: true, sx: 1.5, sy: 0.5 });
    expect(trackSampleAt(samples([0, 1, 2, 0, 1, 1]), 10).visible).toBe(false);
  });

  it.each([
    ["a missing list", undefined],
    ["an empty list", []],
    ["fewer than six numbers", [0, 5, 5, 1, 1]],
  ])("gives the neutral sample for %s", (_, broken) => {
    expect(trackSampleAt(broken, 10)).toEqual({ dx: 0, dy: 0, visible: true, sx: 1, sy: 1 });
  });
});

describe("applyTrackSample", () => {
  it("moves and scales a box about its centre, and the inverse gives it back", () => {
    const box = rect({ x: 10, y: 10, w: 20, h: 20 });
    const s = sample({ dx: 5, dy: 0, sx: 2, sy: 2 });
    const moved = applyTrackSample(box, s);
    expect(moved).toMatchObject({ x: 5, y: 0, w: 40, h: 40 });
    expect(applyTrackSample(moved, s, true)).toEqual(box);
  });

  it.each<[string, Shape]>([
    ["rect", rect()],
    ["ellipse", ellipse()],
    ["pixelate", pixelate()],
    ["arrow", arrow()],
    ["pen", pen()],
    ["marker with a leader", marker({ leader: { x: 90, y: 70 } })],
    ["text", text()],
  ])("undoes exactly what the sample did to a %s", (_, shape) => {
    const s = sample({ dx: 12, dy: -7, sx: 0.5, sy: 4 });
    const moved = applyTrackSample(shape, s);
    expect(sameGeometry(moved, shape)).toBe(false);
    expect(applyTrackSample(moved, s, true)).toEqual(shape);
  });

  it("only moves the kinds that are not boxes, by the sample's offset", () => {
    expect(applyTrackSample(arrow(), sample({ dx: 3, dy: 4, sx: 2, sy: 2 }))).toMatchObject({ x1: 3, y1: 4, x2: 103, y2: 54 });
    expect(applyTrackSample(marker({ leader: { x: 90, y: 70 } }), sample({ dx: -1, dy: 1 }))).toMatchObject({
      x: 49, y: 61, leader: { x: 89, y: 71 },
    });
  });

  it("returns the very shape when the sample changes nothing", () => {
    for (const shape of [rect(), arrow(), pen(), text()]) {
      expect(applyTrackSample(shape, NEUTRAL_SAMPLE)).toBe(shape);
      expect(applyTrackSample(shape, NEUTRAL_SAMPLE, true)).toBe(shape);
    }
    // Kinds that are only moved ignore the scale.
    const line = arrow();
    expect(applyTrackSample(line, sample({ sx: 2, sy: 3 }))).toBe(line);
  });
});

describe("shapes at a time", () => {
  it.each([
    ["without a time span", undefined, 123_456, true],
    ["at its start", { start: 1000, end: 2000 }, 1000, true],
    ["just before its end", { start: 1000, end: 2000 }, 1999.9, true],
    ["at its end, which is exclusive", { start: 1000, end: 2000 }, 2000, false],
    ["before its start", { start: 1000, end: 2000 }, 999, false],
  ])("a shape %s is shown: %s", (_, time, t, shown) => {
    const shape = rect({ time });
    expect(isShownAt(shape, t)).toBe(shown);
    expect(shapeAtTime(shape, t, new Map(), measure) !== null).toBe(shown);
  });

  const moving = rect({ id: "mv", x: 0, y: 0, w: 10, h: 10 });
  const waiting = arrow({ id: "wt" });
  const still = rect({ id: "st", track: false, x: 500 });
  const later = rect({ id: "lt", time: { start: 4000, end: 5000 } });
  const tracks = new Map([[keyOf(moving), samples([0, 0, 0, 1, 1, 1], [1000, 7, 8, 1, 1, 1], [3000, 0, 0, 0, 1, 1])]]);
  const stored = doc([moving, waiting, still, later]);

  it("moves tracked shapes, hides them where the track is invisible, and keeps order", () => {
    const at = (t: number) => docAtTime(stored, t, tracks, measure).shapes;
    expect(at(2000).map((s) => s.id)).toEqual(["mv", "wt", "st"]);
    expect(at(2000)[0]).toMatchObject({ x: 7, y: 8 });
    // A track that has not arrived leaves the shape where it is stored.
    expect(at(2000)[1]).toBe(waiting);
    expect(at(2000)[2]).toBe(still);
    expect(at(3000).map((s) => s.id)).toEqual(["wt", "st"]);
    expect(at(4500).map((s) => s.id)).toEqual(["wt", "st", "lt"]);
  });

  it("gives the very document when nothing moves or hides", () => {
    expect(docAtTime(stored, 0, new Map(), measure).shapes).toHaveLength(3);
    const plain = doc([still, waiting]);
    expect(docAtTime(plain, 2000, tracks, measure)).toBe(plain);
  });
});

describe("sameGeometry", () => {
  it.each([
    ["a colour change", rect(), rect({ color: "#000000", width: 9, time: { start: 1, end: 2 }, anchor: 3 }), true],
    ["a move", rect(), rect({ x: 101 }), false],
    ["a changed pen point", pen(), pen({ points: [10, 20, 40, 5, 30, 61] }), false],
    ["a moved leader", marker({ leader: { x: 1, y: 2 } }), marker({ leader: { x: 1, y: 3 } }), false],
    ["a leader removed", marker({ leader: { x: 1, y: 2 } }), marker(), false],
    ["an arrow's head", arrow(), arrow({ y2: 51 }), false],
  ])("%s: %s", (_, a, b, same) => {
    expect(sameGeometry(a, b)).toBe(same);
  });
});

describe("unviewTrackedOps", () => {
  // Stored at its anchor, 1000 ms; from 2000 ms the content has moved by (30, 10) and the box doubled
  // in width and halved in height.
  const box = rect({ id: "bx", x: 100, y: 100, w: 40, h: 40, anchor: 1000, time: { start: 0, end: 10_000 } });
  const hidden = rect({ id: "hd", time: { start: 5000, end: 6000 } });
  const plain = arrow({ id: "pl", track: false, anchor: undefined, time: undefined });
  const tracks = new Map([[keyOf(box), samples([0, 0, 0, 1, 1, 1], [2000, 30, 10, 1, 2, 0.5])]]);
  const stored = doc([box, hidden, plain]);
  const context: TrackContext = { t: 3000, tracks, measure, duration: 10_000, track: true };
  const view = docAtTime(stored, 3000, tracks, measure);
  const shown = view.shapes[0] as BoxShape;
  const unview = (ops: DocOp[], ctx = context) => unviewTrackedOps(ops, stored, ctx);
  const replaced = (after: Shape) => (unview([{ type: "replace", id: after.id, after }])[0] as { after: Shape }).after;

  it("shows the box moved and scaled at the playhead", () => {
    expect(shown).toMatchObject({ x: 110, y: 120, w: 80, h: 20 });
  });

  it("re-anchors a moved shape at the playhead with the geometry the user sees", () => {
    const after = replaced({ ...shown, x: 115 });
    // Its track was absent, so the context's value fills it.
    expect(after).toEqual({ ...shown, x: 115, anchor: 3000, track: true });
    expect(keyOf(after)).not.toBe(keyOf(box));
  });

  it("keeps anchor, time and stored geometry through a change of colour only", () => {
    const after = replaced({ ...shown, color: "#00FF00" });
    expect(after).toEqual({ ...box, color: "#00FF00" });
    expect(keyOf(after)).toBe(keyOf(box));
  });

  it("lets a style change set its own time and track, and keeps absent members absent", () => {
    const timed = replaced({ ...shown, time: { start: 0, end: 4000 }, track: false });
    expect(timed).toEqual({ ...box, time: { start: 0, end: 4000 }, track: false });
    const recoloured = replaced({ ...plain, color: "#00FF00" });
    expect(recoloured).toEqual({ ...plain, color: "#00FF00" });
    expect("anchor" in recoloured || "time" in recoloured).toBe(false);
  });

  it("re-anchors a replacement of a shape not shown at the playhead, or not stored", () => {
    expect(replaced({ ...hidden, color: "#00FF00" })).toEqual({ ...hidden, color: "#00FF00", anchor: 3000, track: true });
    const stray = rect({ id: "zz", time: undefined, anchor: undefined, track: undefined });
    expect(replaced(stray)).toEqual({ ...stray, anchor: 3000, time: { start: 3000, end: 10_000 }, track: true });
  });

  it("places an added shape before the stored shape it precedes on the view and anchors it", () => {
    const drawn = pen({ id: "nw", time: undefined, anchor: undefined, track: undefined });
    const anchored = { ...drawn, anchor: 3000, time: { start: 3000, end: 10_000 }, track: true };
    // The view holds [bx, pl]: "hd" is not shown at 3000 ms.
    expect(unview([{ type: "add", shape: drawn, index: 1 }])).toEqual([{ type: "add", shape: anchored, index: 2 }]);
    expect(unview([{ type: "add", shape: drawn, index: 0 }])[0]).toMatchObject({ index: 0 });
    expect(unview([{ type: "add", shape: drawn, index: 2 }])[0]).toMatchObject({ index: 3 });
    const manual = unview([{ type: "add", shape: drawn, index: 9 }], { ...context, track: false });
    expect(manual[0]).toMatchObject({ index: 3, shape: { track: false } });
  });

  it("passes every other operation unchanged", () => {
    const ops: DocOp[] = [
      { type: "remove", id: "bx" },
      { type: "reorder", ids: ["pl", "bx"] },
      { type: "renumber", id: "m1", position: 1 },
      { type: "video", key: "cursor", patch: { show: false } },
    ];
    unview(ops).forEach((op, i) => expect(op).toBe(ops[i]));
  });

  it("anchorShapeAt keeps a shape's own time and track", () => {
    const own = rect({ time: { start: 10, end: 20 }, track: false });
    expect(anchorShapeAt(own, context)).toEqual({ ...own, anchor: 3000 });
  });
});

describe("retimeShape", () => {
  const box = rect({ x: 100, y: 100, w: 40, h: 40, anchor: 2000, time: { start: 0, end: 10_000 } });
  const tracks = new Map([
    [keyOf(box), samples([0, -20, 0, 1, 1, 1], [2000, 0, 0, 1, 1, 1], [4000, 50, 5, 1, 1, 1], [6000, 0, 0, 0, 1, 1])],
  ]);

  it.each([
    ["an anchor inside the range", 1000, 3000, { anchor: 2000, x: 100, y: 100 }],
    ["an anchor at the range's end", 1000, 2000, { anchor: 2000, x: 100, y: 100 }],
    ["an anchor before the range", 5000, 8000, { anchor: 5000, x: 150, y: 105 }],
    ["an anchor after the range", 0, 1000, { anchor: 999, x: 80, y: 100 }],
    ["a new anchor where the content is hidden", 6500, 8000, { anchor: 6500, x: 100, y: 100 }],
  ])("%s", (_, start, end, expected) => {
    const retimed = retimeShape(box, start, end, tracks, measure);
    expect(retimed).toEqual({ ...box, ...expected, time: { start, end } });
  });

  it("only sets the time of a shape without an anchor", () => {
    const free = rect({ anchor: undefined });
    expect(retimeShape(free, 7000, 8000, tracks, measure)).toEqual({ ...free, time: { start: 7000, end: 8000 } });
  });
});

describe("trackingLens", () => {
  const box = rect({ x: 0, y: 0, anchor: 0, time: { start: 0, end: 10_000 } });
  const source = { tracks: new Map([[keyOf(box), samples([0, 0, 0, 1, 1, 1], [500, 9, 9, 1, 1, 1])]]), measure, duration: 10_000 };

  it("shows the stored document at the playhead, read at every call", () => {
    let playhead = 0;
    const lens = trackingLens(source, () => playhead);
    const stored = doc([box]);
    expect(lens.view(stored)).toBe(stored);
    playhead = 600;
    expect(lens.view(stored).shapes[0]).toMatchObject({ x: 9, y: 9 });
  });

  it("anchors new shapes at the playhead, following the document's automatic tracking", () => {
    const lens = trackingLens(source, () => 700);
    const drawn = pen({ time: undefined, anchor: undefined, track: undefined });
    const add: DocOp[] = [{ type: "add", shape: drawn, index: 0 }];
    const off = doc([], true);
    off.video!.tracking.auto = false;
    const cases: [AnnotationDoc, boolean][] = [[doc([], true), true], [off, false], [doc([]), true]];
    for (const [stored, track] of cases) {
      const [op] = lens.unview(add, stored);
      expect(op).toEqual({ type: "add", index: 0, shape: { ...drawn, anchor: 700, time: { start: 700, end: 10_000 }, track } });
    }
  });
});

describe("tracksToSave", () => {
  it("keeps the tracks of shapes in any history node, every branch, and drops the rest", () => {
    const first = rect({ id: "a" });
    const moved = rect({ id: "a", x: 300 });
    const other = rect({ id: "a", trackingMode: "object" });
    const untracked = rect({ id: "b", track: false });
    let tree = newHistory(doc([first, untracked]));
    tree = commitOps(tree, [{ type: "replace", id: "a", after: moved }], "Move");
    tree = historyUndo(tree);
    tree = commitOps(tree, [{ type: "replace", id: "a", after: other }], "Track object");
    const stale = keyOf(rect({ id: "a", x: 1 }));
    const tracks = new Map<string, SampleList>([
      [keyOf(other), [0, 1, 1, 1, 1, 1]],
      [stale, [0, 2, 2, 1, 1, 1]],
      [keyOf(first), [0, 3, 3, 1, 1, 1]],
      [keyOf(moved), [0, 4, 4, 1, 1, 1]],
    ]);
    const saved = tracksToSave(tree, tracks, measure);
    expect(Object.keys(saved)).toEqual([keyOf(other), keyOf(first), keyOf(moved)]);
    expect(saved[keyOf(moved)]).toBe(tracks.get(keyOf(moved)));
  });
});
