// The objects panel mounted on a real editor state, driven by real clicks, keys and drag events.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import type { AnnotationDoc, Shape } from "./annotationModel";
import { EditorState } from "./editorState.svelte";
import { currentNode } from "./historyTree";
import ObjectsPanel from "./ObjectsPanel.svelte";
import { TOOL_ICONS } from "./toolIcons";

let mounted: { component: object; host: HTMLElement } | null = null;

afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

const base = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const rect = (id: string, extra: Partial<Shape> = {}): Shape =>
  ({ id, kind: "rect", x: 0, y: 0, w: 10, h: 10, ...base, ...extra }) as Shape;

function mountPanel(shapes: Shape[]) {
  const editor = new EditorState("cap");
  const doc: AnnotationDoc = {
    version: 1,
    background: { path: "", width: 100, height: 100 },
    shapes,
    markerOrder: shapes.filter((s) => s.kind === "marker").map((s) => s.id),
  };
  editor.load(doc, null);
  const host = document.createElement("div");
  host.style.cssText = "display: flex; height: 400px";
  document.body.append(host);
  const component = mount(ObjectsPanel, { target: host, props: { editor } });
  mounted = { component, host };
  flushSync();
  const rows = () => [...host.querySelectorAll<HTMLElement>('[role="option"]')];
  const names = () => rows().map((r) => r.querySelector(".name")!.textContent);
  const row = (name: string) => rows().find((r) => r.querySelector(".name")!.textContent === name)!;
  return { editor, host, rows, names, row };
}

function drag(from: HTMLElement, to: HTMLElement) {
  const dataTransfer = new DataTransfer();
  const fire = (el: HTMLElement, type: string) =>
    el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
  fire(from, "dragstart");
  const allowed = !fire(to, "dragover");
  fire(to, "drop");
  fire(from, "dragend");
  flushSync();
  return allowed;
}

function click(el: HTMLElement, init: MouseEventInit = {}) {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
  flushSync();
}

/** Icon markup as the SVG parser writes it back. */
function asParsed(markup: string): string {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.innerHTML = markup;
  return svg.innerHTML;
}

const labelOf = (editor: EditorState) => currentNode(editor.history).label;

describe("rows", () => {
  it("lists shapes topmost first with their names, and follows the order at once", () => {
    const marker: Shape = { id: "m", kind: "marker", x: 1, y: 1, ...base };
    const text: Shape = {
      id: "t",
      kind: "text",
      x: 0,
      y: 0,
      text: "  a long   note that goes on and on  ",
      fontSize: 20,
      fontFamily: "Arial",
      bold: false,
      italic: false,
      underline: false,
      ...base,
    };
    const { editor, host, names, rows } = mountPanel([rect("r"), marker, text]);
    expect(names()).toEqual(["Text: a long note that goes on…", "Marker 1", "Rectangle"]);
    expect(host.querySelector("header .count")!.textContent).toBe("3");
    expect(rows()[2]!.querySelector("svg.kind")!.innerHTML).toBe(asParsed(TOOL_ICONS.rect));
    expect(rows().every((r) => r.draggable)).toBe(true);

    editor.selection.add("r");
    editor.bringForward();
    flushSync();
    expect(names()).toEqual(["Text: a long note that goes on…", "Rectangle", "Marker 1"]);
  });

  it("shows the empty line and a count of 0 for an empty document", () => {
    const { host, rows } = mountPanel([]);
    expect(rows()).toHaveLength(0);
    expect(host.querySelector(".empty.muted")!.textContent).toBe("Nothing drawn yet");
    expect(host.querySelector("header .count")!.textContent).toBe("0");
  });
});

describe("selecting", () => {
  it("a plain click selects the row alone, Shift toggles, Enter on the row acts as a click", () => {
    const ellipse: Shape = { id: "b", kind: "ellipse", x: 0, y: 0, w: 5, h: 5, ...base };
    const line: Shape = { id: "c", kind: "line", x1: 0, y1: 0, x2: 5, y2: 5, ...base };
    const { editor, row } = mountPanel([rect("a"), ellipse, line]);
    for (const id of ["a", "b", "c"]) editor.selection.add(id);
    flushSync();
    click(row("Ellipse"));
    expect([...editor.selection]).toEqual(["b"]);
    expect(row("Ellipse").classList.contains("sel")).toBe(true);
    expect(row("Ellipse").getAttribute("aria-selected")).toBe("true");
    expect(row("Rectangle").getAttribute("aria-selected")).toBe("false");

    click(row("Rectangle"), { shiftKey: true });
    click(row("Ellipse"), { shiftKey: true });
    expect([...editor.selection]).toEqual(["a"]);

    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    let reachedWindow = false;
    const listener = () => (reachedWindow = true);
    window.addEventListener("keydown", listener);
    row("Line").dispatchEvent(enter);
    window.removeEventListener("keydown", listener);
    flushSync();
    expect([[...editor.selection], reachedWindow]).toEqual([["c"], true]);
  });
});

describe("hiding", () => {
  it("the eye shows or hides the shape in one state without changing the selection", () => {
    const { editor } = mountPanel([rect("a"), rect("h", { hidden: true })]);
    click(rowById(editor, "h"));
    expect([...editor.selection]).toEqual(["h"]);
    const eye = rowById(editor, "h").querySelector<HTMLButtonElement>(".eye")!;
    expect(rowById(editor, "h").classList.contains("hidden")).toBe(true);
    expect(eye.title).toBe("Show");
    expect(eye.querySelector("svg")!.innerHTML).toBe(asParsed(TOOL_ICONS.eyeOff));

    click(eye);
    expect(labelOf(editor)).toBe("Show Rectangle");
    expect(editor.history.nodes.size).toBe(2);
    expect([...editor.selection]).toEqual(["h"]);
    const shown = rowById(editor, "h");
    expect(shown.classList.contains("hidden")).toBe(false);
    expect(shown.querySelector<HTMLButtonElement>(".eye")!.title).toBe("Hide");

    const otherEye = rowById(editor, "a").querySelector<HTMLButtonElement>(".eye")!;
    // Enter on a focused eye button is the button's click, not a press on the row.
    otherEye.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    click(otherEye);
    expect([labelOf(editor), [...editor.selection]]).toEqual(["Hide Rectangle", ["h"]]);
  });
});

describe("reordering by drag and drop", () => {
  it("dragging the bottom row onto the top row makes it topmost in one Reorder state", () => {
    const { editor, rows } = mountPanel(["A", "B", "C", "D"].map((id) => rect(id)));
    editor.selection.add("B");
    const [top, , , bottom] = rows();
    expect(drag(bottom!, top!)).toBe(true);
    expect(editor.doc.shapes.map((s) => s.id)).toEqual(["B", "C", "D", "A"]);
    expect(labelOf(editor)).toBe("Reorder");
    expect(editor.history.nodes.size).toBe(2);
    expect([...editor.selection]).toEqual(["B"]);
    expect(rows()[0]).toBe(bottom);
  });

  it("dragging a row downwards puts its shape directly below the target", () => {
    const { editor, rows } = mountPanel(["A", "B", "C", "D"].map((id) => rect(id)));
    const [d, , b] = rows();
    drag(d!, b!);
    expect(editor.doc.shapes.map((s) => s.id)).toEqual(["A", "D", "B", "C"]);
  });

  it("a drop on the dragged row itself, or without a drag from the panel, commits nothing", () => {
    const { editor, rows } = mountPanel(["A", "B", "C"].map((id) => rect(id)));
    const [c, b] = rows();
    drag(c!, c!);
    // A drag that ends outside the panel is forgotten: a later drop from elsewhere reorders nothing.
    const fire = (el: HTMLElement, type: string) =>
      el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
    fire(c!, "dragstart");
    fire(c!, "dragend");
    fire(b!, "drop");
    flushSync();
    expect(editor.history.nodes.size).toBe(1);
  });
});

function rowById(editor: EditorState, id: string): HTMLElement {
  const at = [...editor.doc.shapes].reverse().findIndex((s) => s.id === id);
  return mounted!.host.querySelectorAll<HTMLElement>('[role="option"]')[at]!;
}
