// The quick settings popover on a real editor state: where it opens, what it shows for the
// selection, how it closes, and that its changes go through the editor.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import type { Shape } from "./annotationModel";
import { EditorState } from "./editorState.svelte";
import { currentNode } from "./historyTree";
import QuickSettingsPopover, { popoverPlacement } from "./QuickSettingsPopover.svelte";

const cleanups: (() => void)[] = [];

beforeAll(async () => {
  await page.viewport(1200, 800);
});

afterEach(() => {
  vi.useRealTimers();
  while (cleanups.length) cleanups.pop()!();
});

function mountPopover(editor: EditorState, x: number, y: number) {
  const host = document.createElement("div");
  document.body.append(host);
  const onClose = vi.fn();
  const component = mount(QuickSettingsPopover, { target: host, props: { editor, x, y, onClose } });
  cleanups.push(() => {
    unmount(component);
    host.remove();
  });
  flushSync();
  const pop = host.querySelector<HTMLElement>(".pop")!;
  const rowOf = (label: string) =>
    [...pop.querySelectorAll<HTMLElement>(".row")].find((r) => r.firstElementChild?.textContent === label);
  const at = () => {
    const r = pop.getBoundingClientRect();
    return [r.left, r.top];
  };
  return { pop, onClose, rowOf, at };
}

function add(editor: EditorState, shape: Partial<Shape> & Pick<Shape, "kind">): string {
  const geometry = { x: 10, y: 10, w: 40, h: 30 };
  const text = { text: "Hi", fontSize: 20, fontFamily: "Arial", bold: false, italic: false, underline: false };
  const full = { ...editor.baseProps(), ...geometry, ...(shape.kind === "text" ? text : {}), ...shape } as Shape;
  editor.commit([{ type: "add", shape: full, index: editor.doc.shapes.length }], "Add");
  return full.id;
}

const labels = (editor: EditorState) => [...editor.history.nodes.values()].map((n) => n.label);

function slide(input: HTMLInputElement, value: number): void {
  input.value = String(value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

describe("placement", () => {
  it.each([
    [1000, 700, false, false, 960, 690],
    [1000, 700, true, false, 960, 594],
    [1000, 700, true, true, 960, 534],
    [1000, 700, false, true, 960, 630],
    [100, 100, true, true, 100, 100],
    [1200, 800, false, false, 960, 690],
  ])("a right-click at (%i, %i), text rows %s, marker row %s, in 1200 × 800 opens at (%i, %i)", (x, y, text, marker, left, top) => {
    expect(popoverPlacement(x, y, 1200, 800, text, marker)).toEqual({ left, top });
  });

  it("never leaves the window on the left or at the top", () => {
    expect(popoverPlacement(150, 120, 200, 150, true, true)).toEqual({ left: 0, top: 0 });
  });

  it("reads the window's size and moves up as the text rows and the marker row come", () => {
    expect([window.innerWidth, window.innerHeight]).toEqual([1200, 800]);
    const editor = new EditorState("cap1");
    const text = add(editor, { kind: "text" });
    const marker = add(editor, { kind: "marker" });
    const { at, rowOf } = mountPopover(editor, 1000, 700);
    expect(at()).toEqual([960, 690]);
    expect(rowOf("Size")).toBeUndefined();

    editor.selection.add(text);
    flushSync();
    expect(at()).toEqual([960, 594]);
    expect(rowOf("Size")).toBeDefined();
    expect(rowOf("Number")).toBeUndefined();

    editor.selection.add(marker);
    flushSync();
    expect(at()).toEqual([960, 534]);
    expect(rowOf("Number")).toBeDefined();

    editor.selection.delete(marker);
    flushSync();
    expect(at()).toEqual([960, 594]);
    expect(rowOf("Number")).toBeUndefined();
  });
});

describe("settings", () => {
  it("picks colours through the editor and marks the current one whatever its case", async () => {
    const editor = new EditorState("cap1");
    const id = add(editor, { kind: "rect" });
    editor.selection.add(id);
    editor.color = "#ff9500";
    const { pop, onClose } = mountPopover(editor, 100, 100);
    const swatches = [...pop.querySelectorAll<HTMLButtonElement>(".swatch")];
    expect(swatches.map((s) => s.getAttribute("aria-label"))).toEqual(editor.palette.map((_, i) => `Color ${i + 1}`));
    expect(swatches.map((s) => s.style.getPropertyValue("--c"))).toEqual([...editor.palette]);
    expect(swatches.filter((s) => s.classList.contains("active"))).toEqual([swatches[1]]);

    await userEvent.click(swatches[4]!);
    expect(editor.color).toBe(editor.palette[4]);
    expect(editor.doc.shapes[0]!.color).toBe(editor.palette[4]);
    expect(currentNode(editor.history).label).toBe("Recolor Rectangle");
    expect(swatches.filter((s) => s.classList.contains("active"))).toEqual([swatches[4]]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("sets the width at every slider step, merging a quick run of steps into one state", () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_000_000 });
    const editor = new EditorState("cap1");
    const id = add(editor, { kind: "rect" });
    editor.selection.add(id);
    const { rowOf, onClose } = mountPopover(editor, 100, 100);
    const row = rowOf("Width")!;
    const slider = row.querySelector<HTMLInputElement>("input[type=range]")!;
    expect([slider.min, slider.max, slider.value]).toEqual(["1", "16", "3"]);

    for (let w = 4; w <= 9; w++) {
      vi.advanceTimersByTime(100);
      slide(slider, w);
      expect(editor.doc.shapes[0]!.width).toBe(w);
      expect(row.querySelector(".num")!.textContent).toBe(String(w));
    }
    expect(labels(editor)).toEqual(["Capture", "Add", "Set width 9"]);

    vi.advanceTimersByTime(900);
    slide(slider, 10);
    expect(labels(editor)).toEqual(["Capture", "Add", "Set width 9", "Set width 10"]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("toggles bold on the selected text in one step and stays open", async () => {
    const editor = new EditorState("cap1");
    const id = add(editor, { kind: "text" });
    editor.selection.add(id);
    const { pop, onClose } = mountPopover(editor, 100, 100);
    const buttons = [...pop.querySelectorAll<HTMLButtonElement>(".fmts .fmt")];
    expect(buttons.map((b) => [b.textContent, b.title])).toEqual([
      ["B", "Bold (Ctrl+B)"],
      ["I", "Italic (Ctrl+I)"],
      ["U", "Underline (Ctrl+U)"],
    ]);

    await userEvent.click(buttons[0]!);
    expect(editor.doc.shapes[0]).toMatchObject({ bold: true });
    expect(labels(editor)).toEqual(["Capture", "Add", "Text style"]);
    expect([buttons[0]!.classList.contains("active"), buttons[0]!.getAttribute("aria-pressed")]).toEqual([true, "true"]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("changes the text being edited without committing, a style button keeping the typing focus", async () => {
    const editor = new EditorState("cap1");
    editor.setTool("text");
    editor.beginTextEdit(null, { x: 0, y: 0 });
    const { pop, rowOf } = mountPopover(editor, 100, 100);
    const size = rowOf("Size")!.querySelector<HTMLInputElement>("input")!;
    slide(size, 48);
    await userEvent.selectOptions(rowOf("Font")!.querySelector("select")!, "Consolas");
    expect(editor.textEdit?.shape).toMatchObject({ fontSize: 48, fontFamily: "Consolas" });
    expect(rowOf("Size")!.querySelector(".num")!.textContent).toBe("48");

    // Stands in for the text box the user is typing in.
    const box = document.body.appendChild(document.createElement("textarea"));
    box.style.cssText = "position: fixed; left: 600px; top: 500px";
    cleanups.push(() => box.remove());
    box.focus();
    await userEvent.click(pop.querySelector<HTMLButtonElement>(".fmt.italic")!);
    expect(document.activeElement).toBe(box);
    expect(editor.textEdit?.shape.italic).toBe(true);
    expect(labels(editor)).toEqual(["Capture"]);
  });

  it("shows and steps the number of the marker earliest in the shape list", async () => {
    const editor = new EditorState("cap1");
    const first = add(editor, { kind: "marker" });
    const second = add(editor, { kind: "marker" });
    const third = add(editor, { kind: "marker" });
    editor.selection.add(third);
    editor.selection.add(second);
    const { rowOf } = mountPopover(editor, 100, 100);
    const row = rowOf("Number")!;
    const [minus, plus] = [...row.querySelectorAll<HTMLButtonElement>(".stepper button")];
    const shown = () => row.querySelector(".stepper b")!.textContent;
    expect([minus!.textContent, shown(), plus!.textContent]).toEqual(["−", "2", "+"]);

    await userEvent.click(plus!);
    expect(editor.doc.markerOrder).toEqual([first, third, second]);
    expect(shown()).toBe("3");
    expect(currentNode(editor.history).label).toBe("Renumber marker to 3");

    await userEvent.click(minus!);
    await userEvent.click(minus!);
    expect(editor.doc.markerOrder).toEqual([second, first, third]);
    expect(shown()).toBe("1");
  });
});

describe("closing", () => {
  it("closes on a press outside, not on one inside", async () => {
    const editor = new EditorState("cap1");
    const { pop, onClose } = mountPopover(editor, 100, 100);
    const outside = document.body.appendChild(document.createElement("div"));
    outside.style.cssText = "position: fixed; left: 600px; top: 500px; width: 50px; height: 50px";
    cleanups.push(() => outside.remove());

    await userEvent.click(pop.querySelector(".swatch")!);
    await userEvent.click(pop);
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.click(outside, { button: "right" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("takes Escape before the editor's own handling and leaves the selection alone", async () => {
    const editor = new EditorState("cap1");
    const id = add(editor, { kind: "rect" });
    editor.selection.add(id);
    const { onClose } = mountPopover(editor, 100, 100);
    const seen: string[] = [];
    const shortcuts = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener("keydown", shortcuts);
    cleanups.push(() => window.removeEventListener("keydown", shortcuts));

    await userEvent.keyboard("x{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(["x"]);
    expect([...editor.selection]).toEqual([id]);
  });

  it("stops listening once removed", async () => {
    const editor = new EditorState("cap1");
    const { onClose } = mountPopover(editor, 100, 100);
    cleanups.pop()!();
    await userEvent.keyboard("{Escape}");
    await userEvent.click(document.body);
    expect(onClose).not.toHaveBeenCalled();
  });
});
