import { describe, expect, it, vi } from "vitest";
import type { MarkerShape, Shape } from "./annotationModel";
import { EditorState } from "./editorState.svelte";
import { editorKeyDown, runEditorAction, type ActionHost } from "./editorActions";

const rect = (id: string, x = 10): Shape => ({
  id, kind: "rect", x, y: 10, w: 40, h: 30, color: "#FF3B30", width: 3, opacity: 1, hidden: false,
});
const marker = (id: string): MarkerShape => ({
  id, kind: "marker", x: 5, y: 5, color: "#FF3B30", width: 3, opacity: 1, hidden: false,
});

function setup(shapes: Shape[] = [rect("a"), rect("b", 60)]) {
  const editor = new EditorState("20250101-120000-123");
  editor.commit(shapes.map((shape, index) => ({ type: "add" as const, shape, index })), "Setup");
  let popover = false;
  const host = {
    popoverOpen: () => popover,
    closePopover: vi.fn(() => void (popover = false)),
    copyAndClose: vi.fn(),
    copyAndStay: vi.fn(),
    saveAsPng: vi.fn(),
    close: vi.fn(),
  } satisfies ActionHost;
  return { editor, host, openPopover: () => void (popover = true) };
}

function key(init: Partial<KeyboardEvent> & { key: string }, tagName = "BODY") {
  const event = {
    ctrlKey: false, metaKey: false, altKey: false, shiftKey: false,
    target: { tagName },
    preventDefault: vi.fn(),
    ...init,
  };
  return event as unknown as KeyboardEvent & { preventDefault: ReturnType<typeof vi.fn> };
}

describe("Escape", () => {
  it("undoes the innermost open thing, one per press, and closes only with nothing open", () => {
    const { editor, host, openPopover } = setup();
    const stateIds = [...editor.history.nodes.keys()];
    editor.undo();
    editor.previewHistoryNodes([stateIds[1]!]);
    editor.showHelp = true;
    openPopover();
    editor.pendingLeader = "a";
    editor.marked.add(stateIds[1]!);
    editor.selection.add("a");
    const open = () => [
      editor.historyPreview !== null,
      editor.showHelp,
      host.popoverOpen(),
      editor.pendingLeader !== null,
      editor.marked.size > 0,
      editor.selection.size > 0,
    ];
    expect(open()).toEqual([true, true, true, true, true, true]);
    // Which of them each press closed, in order.
    const closed: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = open();
      editorKeyDown(editor, key({ key: "Escape" }), host);
      const after = open();
      closed.push(...before.flatMap((was, j) => (was && !after[j] ? [j] : [])));
      expect(host.close).not.toHaveBeenCalled();
    }
    expect(closed).toEqual([0, 1, 2, 3, 4, 5]);
    editorKeyDown(editor, key({ key: "Escape" }), host);
    expect(host.close).toHaveBeenCalledTimes(1);
  });

  it("aborts a running export before anything else, and only that", () => {
    const { editor, host } = setup();
    let running = true;
    const abortExport = vi.fn(() => (running ? !(running = false) : false));
    editor.selection.add("a");
    editorKeyDown(editor, key({ key: "Escape" }), { ...host, abortExport });
    expect([abortExport.mock.calls.length, running, editor.selection.size]).toEqual([1, false, 1]);
    editorKeyDown(editor, key({ key: "Escape" }), { ...host, abortExport });
    expect(editor.selection.size).toBe(0);
    expect(host.close).not.toHaveBeenCalled();
  });

  it("cancels an open text edit, also from a field of the format bar", () => {
    const { editor, host } = setup([]);
    editor.beginTextEdit(null, { x: 1, y: 1 });
    const event = key({ key: "Escape" }, "INPUT");
    editorKeyDown(editor, event, host);
    expect(editor.textEdit).toBeNull();
    expect(editor.doc.shapes).toEqual([]);
    expect(event.preventDefault).toHaveBeenCalled();
    expect(host.close).not.toHaveBeenCalled();
  });
});

describe("keys", () => {
  it("leave fields alone while no text is edited", () => {
    const { editor, host } = setup();
    for (const tag of ["INPUT", "TEXTAREA"]) {
      const event = key({ key: "r" }, tag);
      editorKeyDown(editor, event, host);
      expect(editor.tool).toBe("select");
      expect(event.preventDefault).not.toHaveBeenCalled();
    }
    // A drop-down is no field: its keys still act.
    editorKeyDown(editor, key({ key: "r" }, "SELECT"), host);
    expect(editor.tool).toBe("rect");
  });

  it("pass unmapped keys through untouched", () => {
    const { editor, host } = setup();
    const event = key({ key: " " });
    editorKeyDown(editor, event, host);
    expect(event.preventDefault).not.toHaveBeenCalled();
  });

  it("Enter applies marked states instead of copying; Ctrl+C still copies", () => {
    const { editor, host } = setup();
    const [, added] = [...editor.history.nodes.keys()];
    editor.undo();
    editor.marked.add(added!);
    editorKeyDown(editor, key({ key: "Enter" }), host);
    expect(host.copyAndClose).not.toHaveBeenCalled();
    expect(editor.marked.size).toBe(0);
    expect(editor.doc.shapes).toHaveLength(2);
    expect(editor.toast).toBe("Applied 1 step");

    editor.marked.add(added!);
    editorKeyDown(editor, key({ key: "c", ctrlKey: true }), host);
    expect(host.copyAndClose).toHaveBeenCalledTimes(1);
    editor.marked.clear();
    editorKeyDown(editor, key({ key: "Enter" }), host);
    expect(host.copyAndClose).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{ key: "C", ctrlKey: true, shiftKey: true }, "copyStay"],
    [{ key: "s", ctrlKey: true }, "save"],
  ] as const)("%j asks the view for %s", (init, output) => {
    const { editor, host } = setup();
    const calls = { copyStay: host.copyAndStay, save: host.saveAsPng };
    editorKeyDown(editor, key(init), host);
    expect(calls[output]).toHaveBeenCalledTimes(1);
  });
});

describe("actions", () => {
  it("carry their arguments to the editor", () => {
    const { editor, host } = setup([rect("a"), marker("m1"), marker("m2"), marker("m3")]);
    editor.selection.add("a");
    runEditorAction(editor, "nudge:-10:0", host);
    runEditorAction(editor, "nudge:0:1", host);
    expect(editor.doc.shapes[0]).toMatchObject({ x: 0, y: 11 });

    runEditorAction(editor, "color:2", host);
    expect(editor.color).toBe(editor.palette[1]);
    expect(editor.doc.shapes[0]!.color).toBe(editor.palette[1]);

    editor.palette = editor.palette.slice(0, 3);
    runEditorAction(editor, "color:8", host);
    expect(editor.color).toBe(editor.palette[1]);

    editor.width = 16;
    runEditorAction(editor, "width:inc", host);
    expect(editor.width).toBe(16);
    runEditorAction(editor, "width:dec", host);
    expect(editor.width).toBe(15);

    editor.selection.clear();
    editor.selection.add("m1");
    runEditorAction(editor, "marker:3", host);
    expect(editor.doc.markerOrder).toEqual(["m2", "m3", "m1"]);
    runEditorAction(editor, "marker:prev", host);
    expect(editor.doc.markerOrder).toEqual(["m2", "m1", "m3"]);
  });

  it("flip the panels and sheet and ask the canvas for a zoom", () => {
    const { editor, host } = setup();
    editor.zoomRequest = null;
    for (const action of ["toggle:history", "toggle:objects", "help", "zoom:100"]) runEditorAction(editor, action, host);
    expect([editor.showHistory, editor.showObjects, editor.showHelp, editor.zoomRequest]).toEqual([true, true, true, "100"]);
    runEditorAction(editor, "toggle:history", host);
    runEditorAction(editor, "zoom:fit", host);
    expect([editor.showHistory, editor.zoomRequest]).toEqual([false, "fit"]);
  });
});
