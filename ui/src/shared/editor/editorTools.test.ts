// The tools driven through whole gestures over a real EditorState: what each gesture commits and leaves behind.
import { describe, expect, it } from "vitest";
import { insertShape, newDocument, type AnnotationDoc, type Shape } from "./annotationModel";
import { EditorState, type ToolId } from "./editorState.svelte";
import { editorTools, type ToolPoint } from "./editorTools";

type Mods = Partial<Pick<ToolPoint, "shiftKey" | "altKey" | "ctrlKey">>;
const pt = (x: number, y: number, mods: Mods = {}): ToolPoint => ({
  x,
  y,
  shiftKey: false,
  altKey: false,
  ctrlKey: false,
  ...mods,
});

const base = { color: "#000000", width: 2, opacity: 1, hidden: false };
const rect = (id: string, x: number, y: number, w: number, h: number, extra: Partial<Shape> = {}): Shape =>
  ({ ...base, id, kind: "rect", x, y, w, h, radius: 0, ...extra }) as Shape;
const arrow = (id: string, x1: number, y1: number, x2: number, y2: number): Shape => ({
  ...base,
  id,
  kind: "arrow",
  x1,
  y1,
  x2,
  y2,
});
const text = (id: string, x: number, y: number): Shape => ({
  ...base,
  id,
  kind: "text",
  x,
  y,
  text: "Hi",
  fontSize: 20,
  fontFamily: "Arial",
  bold: false,
  italic: false,
  underline: false,
});

function editorWith(...shapes: Shape[]): EditorState {
  const editor = new EditorState("cap");
  const doc = shapes.reduce<AnnotationDoc>((d, s) => insertShape(d, s), newDocument({ path: "", width: 800, height: 600 }));
  editor.load(doc, null);
  return editor;
}

/** Presses at the first point, moves through the rest and releases at the last, with the active tool. */
function gesture(editor: EditorState, ...points: ToolPoint[]): void {
  const tool = editorTools[editor.tool];
  tool.down(editor, points[0]!);
  for (const p of points.slice(1)) tool.move(editor, p);
  tool.up(editor, points.at(-1)!);
}

const states = (editor: EditorState) => editor.history.nodes.size;
const current = (editor: EditorState) => editor.history.nodes.get(editor.history.currentId)!;
const top = (editor: EditorState) => editor.doc.shapes.at(-1)!;
const selected = (editor: EditorState) => [...editor.selection].sort();

describe("drawing tools", () => {
  it.each<{ tool: ToolId; label: string; fields: Record<string, unknown> }>([
    { tool: "rect", label: "Add Rectangle", fields: { kind: "rect", x: 10, y: 20, w: 30, h: 15, radius: 0 } },
    { tool: "ellipse", label: "Add Ellipse", fields: { kind: "ellipse", x: 10, y: 20, w: 30, h: 15 } },
    { tool: "pixelate", label: "Add Redact", fields: { kind: "pixelate", x: 10, y: 20, w: 30, h: 15 } },
    { tool: "line", label: "Add Line", fields: { kind: "line", x1: 10, y1: 20, x2: 40, y2: 35 } },
    { tool: "arrow", label: "Add Arrow", fields: { kind: "arrow", x1: 10, y1: 20, x2: 40, y2: 35 } },
    { tool: "pen", label: "Add pen stroke", fields: { kind: "pen", points: [10, 20, 25, 28, 40, 35] } },
  ])("$tool: one gesture adds one state labelled $label, on top, in the editor's style", ({ tool, label, fields }) => {
    const editor = editorWith(rect("old", 0, 0, 5, 5));
    editor.color = "#34C759";
    editor.width = 7;
    editor.selection.add("old");
    editor.setTool(tool);
    const before = states(editor);
    const dragging: unknown[] = [];
    const t = editorTools[tool];
    t.down(editor, pt(10, 20));
    t.move(editor, pt(25, 28));
    t.move(editor, pt(40, 35));
    dragging.push(editor.draft?.kind, editor.doc.shapes.length, editor.selection.size);
    t.up(editor, pt(999, 999));

    expect(dragging).toEqual([fields.kind, 1, 0]);
    expect(states(editor)).toBe(before + 1);
    expect(current(editor).label).toBe(label);
    expect(current(editor).ops).toEqual([{ type: "add", shape: top(editor), index: 1 }]);
    expect(top(editor)).toMatchObject({ ...fields, color: "#34C759", width: 7, opacity: 1, hidden: false });
    expect(editor.draft).toBeNull();
    expect(editor.tool).toBe(tool);
  });

  it("gives every redact block a pattern seed of its own", () => {
    const editor = editorWith();
    editor.setTool("pixelate");
    gesture(editor, pt(0, 0), pt(20, 20));
    gesture(editor, pt(30, 30), pt(50, 50));
    const seeds = editor.doc.shapes.map((s) => (s.kind === "pixelate" ? s.seed : ""));
    expect(seeds.every((s) => /^[0-9a-f]{32}$/.test(s))).toBe(true);
    expect(seeds[0]).not.toBe(seeds[1]);
  });

  it.each<{ tool: ToolId; points: [number, number][]; adds: boolean }>([
    { tool: "rect", points: [[10, 10]], adds: false },
    { tool: "line", points: [[10, 10]], adds: false },
    { tool: "pen", points: [[10, 10]], adds: false },
    { tool: "rect", points: [[10, 10], [11, 50]], adds: true },
    { tool: "ellipse", points: [[10, 10], [11.5, 11.9]], adds: false },
    { tool: "pixelate", points: [[10, 10], [12, 10]], adds: true },
    { tool: "arrow", points: [[10, 10], [10, 12]], adds: true },
    { tool: "line", points: [[10, 10], [11, 11]], adds: false },
    { tool: "pen", points: [[10, 10], [11, 11], [11.4, 10.2], [10, 11.4]], adds: false },
    { tool: "pen", points: [[10, 10], [10, 11.5]], adds: true },
  ])("$tool through $points adds a shape: $adds", ({ tool, points, adds }) => {
    const editor = editorWith();
    editor.setTool(tool);
    gesture(editor, ...points.map(([x, y]) => pt(x, y)));
    expect(states(editor)).toBe(adds ? 2 : 1);
    expect(editor.draft).toBeNull();
  });

  it("keeps only pen points at least 1.5 pixels from the last one kept", () => {
    const editor = editorWith();
    editor.setTool("pen");
    gesture(editor, pt(0, 0), pt(1, 0), pt(1.5, 0), pt(2, 0), pt(2.9, 0), pt(3.5, 0));
    expect(top(editor)).toMatchObject({ points: [0, 0, 1.5, 0, 3.5, 0] });
  });

  it.each([
    { mods: { shiftKey: true }, to: [10, 3], box: { x: 100, y: 100, w: 10, h: 10 } },
    { mods: { shiftKey: true }, to: [-10, 3], box: { x: 90, y: 100, w: 10, h: 10 } },
    { mods: { shiftKey: true }, to: [0, -5], box: { x: 100, y: 95, w: 5, h: 5 } },
    { mods: { altKey: true }, to: [10, 5], box: { x: 90, y: 95, w: 20, h: 10 } },
    { mods: { shiftKey: true, altKey: true }, to: [10, 5], box: { x: 90, y: 90, w: 20, h: 20 } },
    { mods: {}, to: [-10, -4], box: { x: 90, y: 96, w: 10, h: 4 } },
  ])("box with $mods dragged by $to from (100, 100) gives $box", ({ mods, to, box }) => {
    const editor = editorWith();
    editor.setTool("ellipse");
    gesture(editor, pt(100, 100), pt(100 + to[0]!, 100 + to[1]!, mods));
    expect(top(editor)).toMatchObject(box);
  });

  it("reads Shift on every move of a box drag", () => {
    const editor = editorWith();
    editor.setTool("rect");
    const t = editorTools.rect;
    t.down(editor, pt(0, 0));
    t.move(editor, pt(10, 4, { shiftKey: true }));
    expect(editor.draft).toMatchObject({ w: 10, h: 10 });
    t.move(editor, pt(10, 4));
    expect(editor.draft).toMatchObject({ w: 10, h: 4 });
    t.up(editor, pt(10, 4));
  });

  it("snaps a Shift line to 45 degrees, keeping its length", () => {
    const editor = editorWith();
    editor.setTool("line");
    gesture(editor, pt(0, 0), pt(10, 9, { shiftKey: true }));
    const line = top(editor);
    if (line.kind !== "line") throw new Error("expected a line");
    expect(line.x2).toBeCloseTo(line.y2, 9);
    expect(Math.hypot(line.x2, line.y2)).toBeCloseTo(Math.hypot(10, 9), 9);
  });

  it("finishes a drag whose tool changed mid-way only between line and arrow, as the new tool's kind", () => {
    const editor = editorWith();
    editor.setTool("line");
    editorTools.line.down(editor, pt(0, 0));
    editorTools.line.move(editor, pt(30, 0));
    editor.setTool("arrow");
    editorTools.arrow.move(editor, pt(50, 0));
    editorTools.arrow.up(editor, pt(50, 0));
    expect(current(editor).label).toBe("Add Arrow");
    expect(top(editor)).toMatchObject({ kind: "arrow", x1: 0, x2: 30 });

    editor.setTool("rect");
    editorTools.rect.down(editor, pt(0, 0));
    editorTools.rect.move(editor, pt(30, 30));
    editor.setTool("ellipse");
    editorTools.ellipse.up(editor, pt(30, 30));
    expect([states(editor), editor.draft]).toEqual([2, null]);
  });

  it("returns to select with only the new shape selected when returnToSelect is on", () => {
    const editor = editorWith(rect("old", 0, 0, 5, 5));
    editor.returnToSelect = true;
    editor.setTool("arrow");
    gesture(editor, pt(10, 10), pt(50, 50));
    expect(editor.tool).toBe("select");
    expect(selected(editor)).toEqual([top(editor).id]);
  });
});

describe("text tool", () => {
  it.each([
    { zoom: 1, press: [143, 128], edits: "t1" },
    { zoom: 2, press: [143, 110], edits: null },
    { zoom: 2, press: [120, 127.1], edits: null },
    { zoom: 2, press: [141.9, 126.9], edits: "t1" },
  ])("at zoom $zoom a press at $press edits $edits", ({ zoom, press, edits }) => {
    const editor = editorWith(text("t1", 100, 100));
    editor.measure = () => ({ w: 40, h: 25 });
    editor.zoom = zoom;
    editor.setTool("text");
    gesture(editor, pt(press[0]!, press[1]!));
    expect(editor.textEdit?.id).toBe(edits);
    if (edits === null) expect(editor.textEdit?.shape).toMatchObject({ x: press[0], y: press[1], text: "" });
    expect(states(editor)).toBe(1);
  });
});

describe("marker tool", () => {
  it("adds a marker at the press, and with Shift waits for the press that sets its leader", () => {
    const editor = editorWith();
    editor.returnToSelect = true;
    editor.setTool("marker");
    editorTools.marker.down(editor, pt(50, 60, { shiftKey: true }));
    expect(current(editor).label).toBe("Add marker");
    const id = top(editor).id;
    expect([editor.pendingLeader, editor.tool, editor.doc.markerOrder]).toEqual([id, "marker", [id]]);

    gesture(editor, pt(90, 20));
    expect(current(editor).label).toBe("Add marker leader");
    expect(editor.doc.shapes).toEqual([expect.objectContaining({ id, x: 50, y: 60, leader: { x: 90, y: 20 } })]);
    expect([editor.pendingLeader, editor.tool, selected(editor)]).toEqual([null, "select", [id]]);
  });

  it("without Shift the marker is finished at the press", () => {
    const editor = editorWith(rect("old", 0, 0, 5, 5));
    editor.setTool("marker");
    editor.selection.add("old");
    gesture(editor, pt(50, 60));
    expect([editor.pendingLeader, editor.tool, selected(editor)]).toEqual([null, "marker", []]);
    editor.returnToSelect = true;
    gesture(editor, pt(70, 60));
    expect([editor.pendingLeader, editor.tool, selected(editor)]).toEqual([null, "select", [top(editor).id]]);
  });

  it("drops a pending leader whose marker was undone, adding nothing on that press", () => {
    const editor = editorWith();
    editor.setTool("marker");
    gesture(editor, pt(50, 60, { shiftKey: true }));
    editor.undo();
    gesture(editor, pt(90, 20));
    expect([states(editor), editor.doc.shapes.length, editor.pendingLeader]).toEqual([2, 0, null]);
    gesture(editor, pt(90, 20));
    expect(editor.doc.shapes).toHaveLength(1);
  });
});

describe("select tool", () => {
  const three = () => {
    const editor = editorWith(rect("a", 0, 0, 20, 20), rect("b", 40, 0, 20, 20), arrow("c", 100, 0, 140, 0));
    for (const id of ["a", "b", "c"]) editor.selection.add(id);
    return editor;
  };

  it("moves the whole selection from a press on any member as one state", () => {
    const editor = three();
    gesture(editor, pt(40, 10), pt(45, 12), pt(50, 15));
    expect(current(editor).label).toBe("Move 3 shapes");
    expect(current(editor).ops.map((op) => op.type)).toEqual(["replace", "replace", "replace"]);
    expect(editor.doc.shapes).toMatchObject([
      { x: 10, y: 5 },
      { x: 50, y: 5 },
      { x1: 110, y1: 5 },
    ]);
    expect([editor.preview, selected(editor)]).toEqual([null, ["a", "b", "c"]]);
  });

  it("commits nothing for a press without movement, and shows a move only as a preview until release", () => {
    const editor = three();
    gesture(editor, pt(40, 10));
    gesture(editor, pt(40, 10), pt(40, 10));
    expect([states(editor), selected(editor)]).toEqual([1, ["a", "b", "c"]]);

    const t = editorTools.select;
    t.down(editor, pt(40, 10));
    t.move(editor, pt(43, 10));
    expect([...(editor.preview?.keys() ?? [])]).toEqual(["a", "b", "c"]);
    expect([states(editor), editor.doc.shapes[0]]).toMatchObject([1, { x: 0 }]);
    t.up(editor, pt(43, 10));
    expect(states(editor)).toBe(2);
  });

  it("commits a drag that returns to its press point", () => {
    const editor = three();
    gesture(editor, pt(40, 10), pt(60, 10), pt(40, 10));
    expect(states(editor)).toBe(2);
    expect(current(editor).label).toBe("Move 3 shapes");
  });

  it("labels a one-shape move and resize by its kind", () => {
    const editor = editorWith(arrow("c", 100, 0, 140, 0));
    gesture(editor, pt(120, 1), pt(120, 11));
    expect(current(editor).label).toBe("Move Arrow");
    gesture(editor, pt(140, 10), pt(150, 30));
    expect(current(editor).label).toBe("Resize Arrow");
    expect(editor.doc.shapes[0]).toMatchObject({ x1: 100, y1: 10, x2: 150, y2: 30 });
  });

  it("grabs a handle of the one selected shape even under another shape", () => {
    const high: Shape = { ...base, id: "high", kind: "pixelate", x: 90, y: 90, w: 50, h: 50, seed: "ab" };
    const editor = editorWith(rect("low", 0, 0, 100, 100), high);
    editor.selection.add("low");
    editor.zoom = 2;
    gesture(editor, pt(102.9, 97.1), pt(120, 110, { shiftKey: true }));
    expect(current(editor).label).toBe("Resize Rectangle");
    expect(editor.doc.shapes[0]).toMatchObject({ x: 0, y: 0, w: 120, h: 120 });
    expect(editor.doc.shapes[1]).toMatchObject({ x: 90, y: 90 });

    // With two shapes selected no handle is offered: the same press moves them.
    editor.selection.add("high");
    gesture(editor, pt(120, 120), pt(121, 121));
    expect(current(editor).label).toBe("Move 2 shapes");
  });

  it("toggles the pressed shape with Shift and drags what is then selected", () => {
    const only = editorWith(rect("a", 0, 0, 60, 60));
    only.selection.add("a");
    gesture(only, pt(15, 0, { shiftKey: true }), pt(30, 30));
    expect([states(only), selected(only), only.preview]).toEqual([1, [], null]);

    const editor = three();
    gesture(editor, pt(40, 10, { shiftKey: true }), pt(41, 10));
    expect(selected(editor)).toEqual(["a", "c"]);
    expect(editor.doc.shapes).toMatchObject([{ x: 1 }, { x: 40 }, { x1: 101 }]);
    expect(current(editor).label).toBe("Move 2 shapes");

    gesture(editor, pt(40, 10, { shiftKey: true }));
    expect(selected(editor)).toEqual(["a", "b", "c"]);
  });

  it("replaces the selection with an unselected pressed shape", () => {
    const editor = editorWith(rect("a", 0, 0, 20, 20), rect("b", 40, 0, 20, 20));
    editor.selection.add("a");
    gesture(editor, pt(40, 10));
    expect(selected(editor)).toEqual(["b"]);
  });

  it.each([
    { name: "a 2 by 2 marquee selects nothing", from: [9, 9], to: [11, 11], mods: {}, keep: [], result: [] },
    { name: "a flat marquee 2.5 wide selects the shape it crosses", from: [9, 10], to: [11.5, 10], mods: {}, keep: [], result: ["a"] },
    { name: "a hidden shape is never selected", from: [69, 10], to: [71.5, 10], mods: {}, keep: [], result: [] },
    { name: "a long flat marquee selects every visible shape it crosses", from: [-10, 10], to: [119, 10], mods: {}, keep: [], result: ["a", "b", "c"] },
    { name: "a marquee only touching a box selects nothing", from: [32, 30], to: [40, 20], mods: {}, keep: [], result: [] },
    { name: "without Shift the old selection is dropped", from: [30, 30], to: [65, 5], mods: {}, keep: ["a"], result: ["b"] },
    { name: "with Shift the marquee adds", from: [30, 30], to: [65, 5], mods: { shiftKey: true }, keep: ["a"], result: ["a", "b"] },
  ])("$name", ({ from, to, mods, keep, result }) => {
    const editor = editorWith(
      rect("a", 0, 0, 20, 20),
      rect("b", 40, 0, 20, 20),
      rect("hid", 60, 0, 20, 20, { hidden: true }),
      rect("c", 90, 0, 20, 20),
    );
    for (const id of keep) editor.selection.add(id);
    const t = editorTools.select;
    t.down(editor, pt(from[0]!, from[1]!, mods));
    t.move(editor, pt(to[0]!, to[1]!, mods));
    expect(editor.marquee).not.toBeNull();
    t.up(editor, pt(to[0]!, to[1]!, mods));
    expect([selected(editor), editor.marquee, states(editor)]).toEqual([result, null, 1]);
  });

  it("opens a text within 6 screen pixels on double click", () => {
    const editor = editorWith(text("t1", 100, 100), rect("r", 300, 300, 20, 20));
    editor.measure = () => ({ w: 40, h: 25 });
    editor.zoom = 2;
    editorTools.select.dblclick!(editor, pt(302.9, 302.9));
    expect(editor.textEdit).toBeNull();
    editorTools.select.dblclick!(editor, pt(142.9, 110));
    expect(editor.textEdit?.id).toBe("t1");
  });
});
