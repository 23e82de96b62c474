import { flushSync } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { markerNumber, type AnnotationDoc, type DocOp, type Shape, type ShapeKind } from "./annotationModel";
import { ancestorPath, currentNode, newHistory } from "./historyTree";
import { DEFAULT_PALETTE, EditorState, EMPTY_DOCUMENT, estimateTextSize, type EditorLens } from "./editorState.svelte";

const base = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };

function shape(id: string, kind: ShapeKind = "rect", extra: Record<string, unknown> = {}): Shape {
  const geometry: Record<ShapeKind, object> = {
    rect: { x: 0, y: 0, w: 10, h: 10, radius: 0 },
    ellipse: { x: 0, y: 0, w: 10, h: 10 },
    line: { x1: 0, y1: 0, x2: 10, y2: 10 },
    arrow: { x1: 0, y1: 0, x2: 10, y2: 10 },
    pen: { points: [0, 0, 5, 5] },
    text: { x: 5, y: 5, text: "hello", fontSize: 20, fontFamily: "Arial", bold: false, italic: false, underline: false },
    pixelate: { x: 0, y: 0, w: 20, h: 20, seed: `seed-${id}` },
    marker: { x: 30, y: 30 },
  };
  return { id, kind, ...base, ...geometry[kind], ...extra } as Shape;
}

function docOf(shapes: Shape[]): AnnotationDoc {
  return {
    version: 1,
    background: { path: "cap.png", width: 200, height: 100 },
    shapes,
    markerOrder: shapes.filter((s) => s.kind === "marker").map((s) => s.id),
  };
}

function editorWith(shapes: Shape[], select: string[] = []): EditorState {
  const editor = new EditorState("cap");
  editor.load(docOf(shapes), null);
  for (const id of select) editor.selection.add(id);
  return editor;
}

const label = (e: EditorState) => currentNode(e.history).label;
const ids = (e: EditorState) => e.doc.shapes.map((s) => s.id);
const stateCount = (e: EditorState) => e.history.nodes.size;
const addOp = (s: Shape, index = 0): DocOp => ({ type: "add", shape: s, index });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("module constants", () => {
  it("estimates text from its UTF-16 length and the size, and holds the eight swatches in order", () => {
    expect(estimateTextSize("abcd", 20)).toEqual({ w: 44, h: 25 });
    expect(estimateTextSize("😀", 10)).toEqual({ w: 11, h: 12.5 });
    expect(DEFAULT_PALETTE).toEqual(["#FF3B30", "#FF9500", "#FFCC00", "#34C759", "#007AFF", "#AF52DE", "#1C1C1E", "#FFFFFF"]);
  });
});

describe("construction and loading", () => {
  it("starts on the empty 1 x 1 document with one Capture state", () => {
    const editor = new EditorState("cap-1");
    expect(editor.id).toBe("cap-1");
    expect(editor.doc).toBe(EMPTY_DOCUMENT);
    expect(editor.doc.background).toEqual({ path: "", width: 1, height: 1 });
    expect(stateCount(editor)).toBe(1);
    expect(label(editor)).toBe("Capture");
    expect(editor.zoomRequest).toBe("fit");
  });

  it("starts a new history on a document loaded without one", () => {
    const doc = docOf([shape("a")]);
    const editor = new EditorState("cap");
    editor.load(doc, null);
    expect(editor.doc).toBe(doc);
    expect(stateCount(editor)).toBe(1);
  });

  it("shows a stored history's current document and ignores the document given", () => {
    const stored = newHistory(docOf([shape("stored")]));
    const editor = new EditorState("cap");
    editor.load(docOf([shape("ignored")]), stored);
    expect(editor.history).toBe(stored);
    expect(ids(editor)).toEqual(["stored"]);
  });

  it("clears selection and history panel sets but keeps tool, styles and panels", () => {
    const editor = editorWith([shape("a")], ["a"]);
    editor.collapsedHistory.add("x");
    editor.marked.add("y");
    editor.tool = "pen";
    editor.color = "#007AFF";
    editor.showObjects = true;
    editor.zoom = 2;
    editor.load(docOf([shape("a")]), null);
    expect(editor.selection.size + editor.collapsedHistory.size + editor.marked.size).toBe(0);
    expect([editor.tool, editor.color, editor.showObjects, editor.zoom]).toEqual(["pen", "#007AFF", true, 2]);
  });

  it("a coalesced change right after a load opens a state of its own instead of rewriting a stored one", () => {
    const other = editorWith([shape("a")]);
    other.commit([addOp(shape("b"), 1)], "Add b");
    const stored = other.history;
    const editor = editorWith([shape("a")], ["a"]);
    editor.setWidth(5);
    editor.load(docOf([]), stored);
    editor.selection.add("a");
    editor.setWidth(6);
    expect(ids(editor)).toEqual(["a", "b"]);
    expect(stateCount(editor)).toBe(3);
  });
});

describe("reactivity", () => {
  it("updates effects that read derived documents, sets and raw state", () => {
    const editor = editorWith([shape("a"), shape("b")]);
    const seen: { count: number; selected: number; hidden: number; preview: boolean }[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push({
          count: editor.doc.shapes.length,
          selected: editor.selectedShapes.length,
          hidden: editor.hiddenCount,
          preview: editor.historyPreview !== null,
        });
      });
    });
    flushSync();
    editor.selection.add("a");
    flushSync();
    editor.toggleHidden("b");
    flushSync();
    editor.deleteSelection();
    flushSync();
    editor.previewHistoryNodes([editor.history.rootId]);
    flushSync();
    stop();
    expect(seen).toEqual([
      { count: 2, selected: 0, hidden: 0, preview: false },
      { count: 2, selected: 1, hidden: 0, preview: false },
      { count: 2, selected: 1, hidden: 1, preview: false },
      { count: 1, selected: 0, hidden: 1, preview: false },
      { count: 1, selected: 0, hidden: 1, preview: true },
    ]);
  });

  it("recomputes the history preview when the collapsed set changes", () => {
    const editor = editorWith([]);
    editor.commit([addOp(shape("a"))], "Add a");
    const a = editor.history.currentId;
    editor.commit([addOp(shape("b"), 1)], "Add b");
    editor.jumpTo(editor.history.rootId);
    editor.previewHistoryNodes([a]);
    const applied: number[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        applied.push(editor.historyPreview?.applied ?? -1);
      });
    });
    flushSync();
    editor.collapsedHistory.add(a);
    flushSync();
    stop();
    expect(applied).toEqual([1, 2]);
  });

  it("keeps the document's identity when a commit changes nothing", () => {
    const editor = editorWith([shape("a")]);
    const before = editor.history;
    const doc = editor.doc;
    editor.commit([{ type: "remove", id: "absent" }], "Delete");
    expect(editor.history).toBe(before);
    expect(editor.doc).toBe(doc);
  });
});

describe("style setters", () => {
  it.each([
    ["setWidth", 0, "width", 1],
    ["setWidth", 17, "width", 16],
    ["setWidth", 3.5, "width", 4],
    ["setFontSize", 7, "fontSize", 8],
    ["setFontSize", 100, "fontSize", 96],
  ] as const)("%s(%d) gives %s %d", (method, input, member, expected) => {
    const editor = new EditorState("cap");
    editor[method](input);
    expect(editor[member]).toBe(expected);
  });

  it("clamps a font size given through setTextStyle", () => {
    const editor = new EditorState("cap");
    editor.setTextStyle({ fontSize: 200, bold: true });
    expect([editor.fontSize, editor.bold]).toEqual([96, true]);
  });

  it("setWidth with nothing selected changes the default and shows the ring for 600 ms only", () => {
    const editor = editorWith([shape("a")]);
    editor.setWidth(7);
    expect(editor.width).toBe(7);
    expect(editor.widthPreviewUntil).toBe(Date.now() + 600);
    expect(stateCount(editor)).toBe(1);
  });

  it("recolouring to the same colour still adds a state", () => {
    const editor = editorWith([shape("a")], ["a"]);
    editor.setColor("#FF3B30");
    expect(stateCount(editor)).toBe(2);
    expect(label(editor)).toBe("Recolor Rectangle");
  });

  it("font size and text style reach only selected texts", () => {
    const editor = editorWith([shape("r"), shape("t", "text")], ["r", "t"]);
    editor.setFontSize(30);
    editor.setTextStyle({ italic: true });
    const [r, t] = editor.doc.shapes as [Shape, Shape & { fontSize: number; italic: boolean }];
    expect(r).toEqual(shape("r"));
    expect([t.fontSize, t.italic, label(editor)]).toEqual([30, true, "Text style"]);
  });

  it("toggles a text flag from the style source, else from the default", () => {
    const editor = editorWith([shape("t", "text", { bold: true })], ["t"]);
    editor.toggleTextStyle("bold");
    expect((editor.doc.shapes[0] as { bold: boolean }).bold).toBe(false);
    editor.selection.clear();
    editor.toggleTextStyle("underline");
    expect(editor.underline).toBe(true);
  });
});

describe("coalescing", () => {
  it("merges a stream of width changes into one state labelled with the last width", () => {
    const editor = editorWith([shape("a"), shape("b")], ["b", "a"]);
    for (const w of [4, 5, 6]) {
      editor.setWidth(w);
      vi.advanceTimersByTime(500);
    }
    expect(stateCount(editor)).toBe(2);
    expect(label(editor)).toBe("Set width 6");
    expect(editor.doc.shapes.map((s) => s.width)).toEqual([6, 6]);
    expect(editor.lastCoalesce.key).toBe("width:a,b");

    vi.advanceTimersByTime(400); // 900 ms after the third change
    editor.setWidth(7);
    expect(stateCount(editor)).toBe(3);
    expect(label(editor)).toBe("Set width 7");
  });

  it("a nudge between two width changes makes the second a new state", () => {
    const editor = editorWith([shape("a")], ["a"]);
    editor.setWidth(5);
    vi.advanceTimersByTime(100);
    editor.nudge(1, 0);
    vi.advanceTimersByTime(100);
    editor.setWidth(6);
    expect(ancestorPath(editor.history, editor.history.currentId).map((id) => editor.history.nodes.get(id)!.label))
      .toEqual(["Set width 6", "Nudge", "Set width 5", "Capture"]);
  });

  it("held nudges merge, and any other commit or undo resets the key", () => {
    const editor = editorWith([shape("a"), shape("b")], ["a"]);
    editor.nudge(1, 0);
    editor.nudge(1, 0);
    editor.nudge(0, 2);
    expect(stateCount(editor)).toBe(2);
    expect(editor.doc.shapes[0]).toMatchObject({ x: 2, y: 2 });
    editor.undo();
    editor.redo();
    editor.nudge(1, 0);
    expect(stateCount(editor)).toBe(3);
    // A different selection gives a different key.
    editor.selection.add("b");
    editor.nudge(1, 0);
    expect(stateCount(editor)).toBe(4);
  });

  it("a stream that returns to its start and moves on keeps the step before it", () => {
    const editor = new EditorState("rec");
    const video = { cursor: { size: 1.5, trail: false } };
    editor.load({ ...docOf([]), video } as unknown as AnnotationDoc, null);
    const set = (patch: Record<string, unknown>): DocOp[] => [{ type: "video", key: "cursor", patch }];
    editor.commit(set({ trail: true }), "Cursor trail on", true);
    vi.advanceTimersByTime(1000);
    for (const size of [1.75, 1.5, 1.75]) {
      editor.commitCoalesced(set({ size }), `Cursor size ${size}`, "cursor:size", true);
      vi.advanceTimersByTime(100);
    }
    expect(ancestorPath(editor.history, editor.history.currentId).map((id) => editor.history.nodes.get(id)!.label))
      .toEqual(["Cursor size 1.75", "Cursor trail on", "Capture"]);
    expect(editor.baseDoc.video).toMatchObject({ cursor: { size: 1.75, trail: true } });
  });

  it("font size changes coalesce under their own key", () => {
    const editor = editorWith([shape("t", "text")], ["t"]);
    editor.setFontSize(22);
    editor.setFontSize(24);
    expect([stateCount(editor), label(editor), editor.lastCoalesce.key]).toEqual([2, "Font size 24", "font:t"]);
  });
});

describe("labels of shape commits", () => {
  it.each<[string, Shape[], (e: EditorState) => void, string]>([
    ["recolour one pen stroke", [shape("p", "pen")], (e) => e.setColor("#007AFF"), "Recolor Pen stroke"],
    ["recolour three shapes", [shape("a"), shape("b", "line"), shape("c", "text")], (e) => e.setColor("#007AFF"), "Recolor 3 shapes"],
    ["delete one arrow", [shape("a", "arrow")], (e) => e.deleteSelection(), "Delete Arrow"],
    ["delete three shapes", [shape("a"), shape("b"), shape("c", "marker")], (e) => e.deleteSelection(), "Delete 3 shapes"],
    ["duplicate one ellipse", [shape("a", "ellipse")], (e) => e.duplicateSelection(), "Duplicate Ellipse"],
    ["duplicate two shapes", [shape("a"), shape("b")], (e) => e.duplicateSelection(), "Duplicate 2 shapes"],
    ["hide a redact block", [shape("a", "pixelate")], (e) => e.toggleHidden("a"), "Hide Redact"],
    ["show a hidden marker", [shape("a", "marker", { hidden: true })], (e) => e.toggleHidden("a"), "Show Marker"],
  ])("%s", (_name, shapes, act, expected) => {
    const editor = editorWith(shapes, shapes.map((s) => s.id));
    act(editor);
    expect(stateCount(editor)).toBe(2);
    expect(label(editor)).toBe(expected);
  });

  it("empties the selection after a delete", () => {
    const editor = editorWith([shape("a"), shape("b")], ["a"]);
    editor.deleteSelection();
    expect([ids(editor), editor.selection.size]).toEqual([["b"], 0]);
  });

  it("operations that need a selection do nothing without one", () => {
    const editor = editorWith([shape("a"), shape("m", "marker")]);
    editor.setColor("#007AFF");
    editor.deleteSelection();
    editor.duplicateSelection();
    editor.nudge(1, 1);
    editor.bringForward();
    editor.renumberSelected(2);
    editor.toggleHidden("absent");
    expect(stateCount(editor)).toBe(1);
    expect(editor.color).toBe("#007AFF");
  });
});

describe("duplicate", () => {
  it("adds moved copies on top in document order and selects them", () => {
    const editor = editorWith([shape("r"), shape("x", "pixelate"), shape("m", "marker")], ["m", "x"]);
    editor.duplicateSelection();
    const [, , , px, mk] = editor.doc.shapes;
    expect(editor.doc.shapes).toHaveLength(5);
    expect(px).toMatchObject({ kind: "pixelate", x: 12, y: 12, seed: "seed-x" });
    expect(mk).toMatchObject({ kind: "marker", x: 42, y: 42 });
    expect(new Set([px!.id, mk!.id, "r", "x", "m"]).size).toBe(5);
    expect([...editor.selection].sort()).toEqual([px!.id, mk!.id].sort());
    expect(markerNumber(editor.doc, mk!.id)).toBe(2);
  });
});

describe("stacking order", () => {
  const abcd = () => [shape("A"), shape("B"), shape("C"), shape("D")];

  it.each([
    ["bring A and C forward", ["A", "C"], 1, ["B", "A", "D", "C"], "Bring forward"],
    ["bring a run forward as a block", ["A", "B"], 1, ["C", "A", "B", "D"], "Bring forward"],
    ["send B and D backward", ["B", "D"], -1, ["B", "A", "D", "C"], "Send backward"],
  ] as const)("%s", (_name, selected, direction, order, expected) => {
    const editor = editorWith(abcd(), [...selected]);
    if (direction > 0) editor.bringForward();
    else editor.sendBackward();
    expect(ids(editor)).toEqual(order);
    expect(label(editor)).toBe(expected);
  });

  it.each([
    ["the top shape forward", ["D"], 1],
    ["the bottom shape backward", ["A"], -1],
  ] as const)("moving %s adds no state", (_name, selected, direction) => {
    const editor = editorWith(abcd(), [...selected]);
    if (direction > 0) editor.bringForward();
    else editor.sendBackward();
    expect(stateCount(editor)).toBe(1);
  });
});

describe("selection", () => {
  it("selectAll skips hidden shapes and keeps hidden ones already selected", () => {
    const editor = editorWith([shape("a"), shape("h1", "rect", { hidden: true }), shape("h2", "rect", { hidden: true })], ["h2"]);
    editor.selectAll();
    expect([...editor.selection].sort()).toEqual(["a", "h2"]);
  });

  it("drops ids of shapes that an undo took away", () => {
    const editor = editorWith([shape("a")]);
    editor.commit([addOp(shape("b"), 1)], "Add");
    editor.selection.add("a");
    editor.selection.add("b");
    editor.undo();
    expect([...editor.selection]).toEqual(["a"]);
  });

  it("afterDraw returns to select with only the new shape when asked to", () => {
    const editor = editorWith([shape("a"), shape("b")], ["a"]);
    editor.tool = "rect";
    editor.afterDraw("b");
    expect(editor.tool).toBe("rect");
    editor.returnToSelect = true;
    editor.afterDraw("b");
    expect([editor.tool, [...editor.selection]]).toEqual(["select", ["b"]]);
  });
});

describe("markers", () => {
  const three = () => [shape("m1", "marker"), shape("m2", "marker"), shape("m3", "marker")];

  it("renumbers to a clamped position but labels with the number asked for", () => {
    const editor = editorWith(three(), ["m2"]);
    editor.renumberSelected(9);
    expect(markerNumber(editor.doc, "m2")).toBe(3);
    expect(label(editor)).toBe("Renumber marker to 9");
  });

  it("asking marker 1 for an earlier number adds no state", () => {
    const editor = editorWith(three(), ["m1"]);
    editor.shiftMarker(-1);
    expect(stateCount(editor)).toBe(1);
  });

  it("shifts the first selected marker in document order", () => {
    const editor = editorWith([shape("r"), ...three()], ["m3", "r", "m1"]);
    editor.shiftMarker(1);
    expect(editor.doc.markerOrder).toEqual(["m2", "m1", "m3"]);
    expect(label(editor)).toBe("Renumber marker to 2");
  });
});

describe("text editing", () => {
  it("drops a new text of only spaces and deletes an existing one", () => {
    const editor = editorWith([shape("t", "text")]);
    editor.beginTextEdit(null, { x: 4, y: 5 });
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "   " } };
    editor.commitTextEdit();
    expect(stateCount(editor)).toBe(1);

    editor.beginTextEdit("t");
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: " \n " } };
    editor.commitTextEdit();
    expect([ids(editor), label(editor), editor.textEdit]).toEqual([[], "Delete text", null]);
  });

  it("opening and closing an existing text without a change adds no state", () => {
    const editor = editorWith([shape("t", "text")]);
    editor.beginTextEdit("t");
    expect([...editor.selection]).toEqual(["t"]);
    editor.commitTextEdit();
    expect(stateCount(editor)).toBe(1);
  });

  it("style changes during an edit touch only the working copy until the commit", () => {
    const editor = editorWith([shape("t", "text")]);
    editor.beginTextEdit("t");
    editor.setFontSize(40);
    editor.setTextStyle({ bold: true, fontFamily: "Georgia" });
    expect(stateCount(editor)).toBe(1);
    expect(editor.doc.shapes[0]).toEqual(shape("t", "text"));
    expect(editor.textStyleSource).toMatchObject({ fontSize: 40, bold: true, fontFamily: "Georgia" });
    editor.commitTextEdit();
    expect(label(editor)).toBe("Edit text");
    expect(editor.doc.shapes[0]).toMatchObject({ fontSize: 40, bold: true, fontFamily: "Georgia", text: "hello" });
  });

  it("a new text takes the editor's style and is added on top as one state", () => {
    const editor = editorWith([shape("a")]);
    editor.setTextStyle({ italic: true });
    editor.fontSize = 30;
    editor.beginTextEdit(undefined, { x: 7, y: 8 });
    editor.setFontSize(32);
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "note" } };
    editor.commitTextEdit();
    expect(label(editor)).toBe("Add text");
    expect(editor.doc.shapes[1]).toMatchObject({ kind: "text", x: 7, y: 8, text: "note", fontSize: 32, italic: true, color: editor.color });
  });

  it("a new text reaches afterDraw, so return to select selects it", () => {
    const editor = editorWith([shape("a")], ["a"]);
    editor.returnToSelect = true;
    editor.tool = "text";
    editor.beginTextEdit(null, { x: 1, y: 1 });
    const id = editor.textEdit!.shape.id;
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "hi" } };
    editor.commitTextEdit();
    expect([editor.tool, [...editor.selection]]).toEqual(["select", [id]]);
  });

  it("beginTextEdit commits the running edit; a non-text id starts nothing", () => {
    const editor = editorWith([shape("t", "text"), shape("r")], ["r"]);
    editor.beginTextEdit(null);
    expect([editor.selection.size, editor.textEdit?.shape.x]).toEqual([0, 0]);
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "x" } };
    editor.beginTextEdit("r");
    expect([label(editor), editor.textEdit]).toEqual(["Add text", null]);
  });

  it("cancel drops the edit without a state", () => {
    const editor = editorWith([shape("t", "text")]);
    editor.beginTextEdit("t");
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "changed" } };
    editor.cancelTextEdit();
    expect([stateCount(editor), editor.textEdit]).toEqual([1, null]);
  });

  it("choosing a tool commits the edit and the chosen tool wins over return to select", () => {
    const editor = editorWith([]);
    editor.returnToSelect = true;
    editor.tool = "text";
    editor.pendingLeader = "m";
    editor.beginTextEdit(null, { x: 1, y: 1 });
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "hi" } };
    editor.setTool("rect");
    expect([label(editor), editor.tool, editor.pendingLeader]).toEqual(["Add text", "rect", null]);
  });

  it("reports a text context for the text tool, an edit or a selected text", () => {
    const editor = editorWith([shape("r"), shape("t", "text")]);
    expect(editor.isTextContext).toBe(false);
    editor.tool = "text";
    expect(editor.isTextContext).toBe(true);
    editor.tool = "select";
    editor.selection.add("t");
    expect([editor.isTextContext, editor.textStyleSource?.id]).toEqual([true, "t"]);
  });
});

/**
 * Root R, then a1 (add a) and a2 (add c); a branch from R with b1 (add b), which is current.
 * Also y1 (add d) and y2 (remove d) on a third branch.
 */
function branchedEditor() {
  const editor = editorWith([]);
  const at = () => editor.history.currentId;
  const root = at();
  editor.commit([addOp(shape("a"))], "Add a");
  const a1 = at();
  vi.advanceTimersByTime(10);
  editor.commit([addOp(shape("c"), 1)], "Add c");
  const a2 = at();
  editor.jumpTo(root);
  vi.advanceTimersByTime(10);
  editor.commit([addOp(shape("d"))], "Add d");
  const y1 = at();
  editor.commit([{ type: "remove", id: "d" }], "Delete d");
  const y2 = at();
  editor.jumpTo(root);
  vi.advanceTimersByTime(10);
  editor.commit([addOp(shape("b"))], "Add b");
  const b1 = at();
  return { editor, root, a1, a2, y1, y2, b1 };
}

describe("applying history states", () => {
  it.each<[string, (t: ReturnType<typeof branchedEditor>) => string[], string, string[]]>([
    ["nothing that changes", (t) => [t.y2], "Nothing to apply", ["b"]],
    ["one state", (t) => [t.a1], "Applied 1 step", ["b", "a"]],
    ["two applied, one skipped", (t) => [t.a1, t.a2, t.y2], "Applied 2 steps, 1 skipped", ["b", "a", "c"]],
  ])("%s", (_name, pick, toast, shapes) => {
    const t = branchedEditor();
    t.editor.applyNodes(pick(t));
    expect(t.editor.toast).toBe(toast);
    expect([...ids(t.editor)].sort()).toEqual([...shapes].sort());
  });

  it("applyMarked applies the marked states once and clears the marks", () => {
    const t = branchedEditor();
    t.editor.marked.add(t.a1);
    t.editor.applyMarked();
    expect([t.editor.marked.size, t.editor.toast, label(t.editor)]).toEqual([0, "Applied 1 step", "Apply: Add a"]);
    t.editor.applyMarked();
    expect(t.editor.toast).toBe("Applied 1 step");
  });

  it("expands collapsed branches and groups into the states they stand for", () => {
    const t = branchedEditor();
    const { editor } = t;
    expect(editor.historyApplyIds([t.a1])).toEqual([t.a1]);
    expect(editor.historyApplyIds([t.a1], true)).toEqual([t.a1, t.a2]);
    editor.toggleHistoryBranch(t.a1);
    expect(editor.historyApplyIds([t.a1, t.a2, t.a1])).toEqual([t.a1, t.a2]);
    expect(editor.historyPreviewId(t.a1)).toBe(t.a2);
    editor.toggleHistoryBranch(t.a1);
    expect(editor.historyPreviewId(t.a1)).toBe(t.a1);
  });

  it("previews an apply only while no gesture or text edit runs", () => {
    const t = branchedEditor();
    const { editor } = t;
    editor.draft = shape("z");
    editor.previewHistoryNodes([t.a1]);
    expect(editor.historyPreview).toBeNull();
    editor.draft = null;
    editor.preview = new Map();
    editor.previewHistoryNodes([t.a1]);
    expect(editor.historyPreview).toBeNull();
    editor.preview = null;
    editor.beginTextEdit(null);
    editor.previewHistoryNodes([t.a1]);
    expect(editor.historyPreview).toBeNull();
    editor.cancelTextEdit();
    editor.previewHistoryNodes([t.a1]);
    expect(editor.historyPreview).toMatchObject({ applied: 1, skipped: 0 });
    expect(editor.historyPreview!.doc.shapes.map((s) => s.id)).toEqual(["a", "b"]);
    expect(stateCount(editor)).toBe(6);
    editor.undo();
    expect(editor.historyPreviewRequest).toBeNull();
  });

  it("removes states, but the root or an unknown node changes nothing", () => {
    const t = branchedEditor();
    const { editor } = t;
    editor.removeHistory(t.a1, "branch");
    expect(editor.history.nodes.has(t.a2)).toBe(false);
    const before = editor.history;
    editor.removeHistory(t.root, "state");
    editor.removeHistory("missing", "branch");
    expect(editor.history).toBe(before);
  });
});

describe("switchBranch", () => {
  // R -> s1 -> s2 -> s5 (older line), s1 -> s3 -> s4 (newer line).
  function tree() {
    const editor = editorWith([]);
    const at = () => editor.history.currentId;
    editor.commit([addOp(shape("1"))], "1");
    const s1 = at();
    editor.commit([addOp(shape("2"))], "2");
    const s2 = at();
    editor.commit([addOp(shape("5"))], "5");
    const s5 = at();
    editor.jumpTo(s1);
    editor.commit([addOp(shape("3"))], "3");
    const s3 = at();
    editor.commit([addOp(shape("4"))], "4");
    const s4 = at();
    return { editor, s1, s2, s3, s4, s5 };
  }

  it("moves to the same depth on the sibling line, wrapping around", () => {
    const { editor, s3, s4, s5 } = tree();
    editor.switchBranch(1);
    expect(editor.history.currentId).toBe(s5);
    editor.switchBranch(1);
    expect(editor.history.currentId).toBe(s4);
    editor.switchBranch(-1);
    expect(editor.history.currentId).toBe(s5);
    editor.undo();
    editor.switchBranch(-1);
    expect(editor.history.currentId).toBe(s3);
  });

  it("takes the deepest state of a shorter sibling line", () => {
    const { editor, s2, s4, s5 } = tree();
    editor.removeHistory(s5, "state");
    editor.jumpTo(s4);
    editor.switchBranch(1);
    expect(editor.history.currentId).toBe(s2);
  });

  it("does nothing without a branching state on the path", () => {
    const editor = editorWith([]);
    editor.commit([addOp(shape("1"))], "1");
    const before = editor.history;
    editor.switchBranch(1);
    expect(editor.history).toBe(before);
  });
});

describe("history panel view state", () => {
  // R -> g1 -> g2 -> g3 -> g4, one line.
  function line() {
    const editor = editorWith([]);
    const made: string[] = [];
    for (const n of ["1", "2", "3", "4"]) {
      editor.commit([addOp(shape(n))], n);
      made.push(editor.history.currentId);
    }
    const [g1, g2, g3, g4] = made as [string, string, string, string];
    return { editor, g1, g2, g3, g4 };
  }

  it("expands a collapsed branch holding the current state, but not a group that ends above it", () => {
    const { editor, g1, g2, g3, g4 } = line();
    editor.groupHistoryStates(g1, g2);
    expect(editor.collapsedHistory.has(g1)).toBe(true);
    expect(editor.historyPreviewId(g1)).toBe(g2);
    expect(editor.historyApplyIds([g1])).toEqual([g1, g2]);
    editor.toggleHistoryBranch(g3);
    editor.undo(); // current g3: g3 is not a strict ancestor and stays collapsed
    expect([...editor.collapsedHistory].sort()).toEqual([g1, g3].sort());
    editor.jumpTo(g4);
    expect([...editor.collapsedHistory]).toEqual([g1]);
    editor.jumpTo(g2); // inside the group
    expect(editor.collapsedHistory.size).toBe(0);
  });

  it("dissolves a group broken by a new branch inside it", () => {
    const { editor, g1, g2, g3 } = line();
    editor.groupHistoryStates(g1, g3);
    editor.jumpTo(g2);
    editor.toggleHistoryBranch(g1);
    editor.commit([addOp(shape("x"))], "x");
    expect(editor.history.nodes.get(g1)!.groupEndId).toBeUndefined();
    expect(editor.collapsedHistory.has(g1)).toBe(false);
  });

  it("forgets collapsed and marked ids whose nodes are gone", () => {
    const { editor, g2, g3, g4 } = line();
    editor.toggleHistoryBranch(g3);
    editor.toggleHistoryBranch(g4); // a leaf cannot collapse
    editor.marked.add(g4);
    editor.marked.add(g2);
    editor.removeHistory(g3, "branch");
    expect([editor.collapsedHistory.size, [...editor.marked]]).toEqual([0, [g2]]);
  });

  it("setting a final state and grouping clear the apply preview", () => {
    const { editor, g1, g2, g4 } = line();
    editor.previewHistoryNodes([g2]);
    editor.setHistoryFinalState(g1, g4);
    expect(editor.historyPreviewRequest).toBeNull();
    expect(editor.history.nodes.get(g1)!.finalStateId).toBe(g4);
    editor.previewHistoryNodes([g2]);
    editor.groupHistoryStates(g1, null);
    expect(editor.historyPreviewRequest).toBeNull();
  });
});

describe("toast", () => {
  it("a newer toast replaces the text and stays 1800 ms from then", () => {
    const editor = new EditorState("cap");
    editor.showToast("Copied");
    vi.advanceTimersByTime(1000);
    editor.showToast("Saved");
    vi.advanceTimersByTime(1799);
    expect(editor.toast).toBe("Saved");
    vi.advanceTimersByTime(1);
    expect(editor.toast).toBeNull();
  });
});

describe("lens", () => {
  // Shows every shape 100 px to the right; maps replacements back.
  const shift = (s: Shape, dx: number): Shape => ("x" in s ? ({ ...s, x: s.x + dx } as Shape) : s);
  function shiftingLens() {
    const lens: EditorLens = {
      view: vi.fn((doc: AnnotationDoc) => ({ ...doc, shapes: doc.shapes.map((s) => shift(s, 100)) })),
      unview: vi.fn((ops: readonly DocOp[]) =>
        ops.map((op) => (op.type === "replace" ? { ...op, after: shift(op.after, -100) } : op)),
      ),
    };
    return lens;
  }

  it("shows the viewed document and stores edits through unview", () => {
    const lens = shiftingLens();
    const editor = new EditorState("rec", lens);
    editor.load(docOf([shape("a")]), null);
    expect(editor.lens).toBe(lens);
    expect(editor.doc.shapes[0]).toMatchObject({ x: 100 });
    expect(editor.baseDoc.shapes[0]).toMatchObject({ x: 0 });
    editor.selection.add("a");
    editor.nudge(5, 0);
    expect(lens.unview).toHaveBeenLastCalledWith(expect.any(Array), editor.history.nodes.get(editor.history.rootId)!.doc);
    expect(editor.baseDoc.shapes[0]).toMatchObject({ x: 5 });
    expect(editor.doc.shapes[0]).toMatchObject({ x: 105 });
  });

  it("passes raw commits through unchanged and views the apply preview", () => {
    const lens = shiftingLens();
    const editor = new EditorState("rec", lens);
    editor.load(docOf([shape("a")]), null);
    const calls = vi.mocked(lens.unview).mock.calls.length;
    editor.commit(
      [{ type: "replace", id: "a", after: shape("a", "rect", { x: 50 }) }],
      "Raw",
      true,
    );
    expect(vi.mocked(lens.unview).mock.calls.length).toBe(calls);
    expect(editor.baseDoc.shapes[0]).toMatchObject({ x: 50 });
    editor.undo();
    const raw = [...editor.history.nodes.values()].find((n) => n.label === "Raw")!;
    editor.previewHistoryNodes([raw.id]);
    expect(editor.historyPreview!.doc.shapes[0]).toMatchObject({ x: 150 });
  });
});
