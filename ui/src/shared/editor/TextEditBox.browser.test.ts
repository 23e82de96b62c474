// The text box mounted on a real editor state and typed into with real key presses.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import { userEvent } from "vitest/browser";
import type { Shape, TextShape } from "./annotationModel";
import EditorCanvas from "./EditorCanvas.svelte";
import { EditorState } from "./editorState.svelte";
import TextEditBox from "./TextEditBox.svelte";

const cleanups: (() => void)[] = [];

afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
});

function hostOf(css = ""): HTMLElement {
  const host = document.createElement("div");
  host.style.cssText = css;
  document.body.append(host);
  cleanups.push(() => host.remove());
  return host;
}

/** The box is at least its lines' height and shows its whole text. A font whose ascent and
 * descent exceed the line height (Noto Sans: 1.36 em against 1.25) reaches past its last line,
 * and the box holds that too, so it may be a pixel taller than the lines alone. */
function expectHolds(box: HTMLTextAreaElement, linesHeight: number): void {
  expect(box.getBoundingClientRect().height).toBeGreaterThanOrEqual(linesHeight);
  expect(box.getBoundingClientRect().height).toBeLessThan(linesHeight + 0.15 * linesHeight);
  expect(box.scrollHeight).toBeLessThanOrEqual(box.clientHeight);
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** Mounts the box the way the editor view does: while the edit is open. */
async function openBox(editor: EditorState) {
  const component = mount(TextEditBox, { target: hostOf(), props: { editor } });
  cleanups.push(() => unmount(component));
  flushSync();
  await nextFrame();
  const box = document.querySelector<HTMLTextAreaElement>("textarea.edit")!;
  return box;
}

/** Keys the editor's shortcut listener on the window would see. */
function windowKeys(): KeyboardEvent[] {
  const seen: KeyboardEvent[] = [];
  const listener = (e: KeyboardEvent) => seen.push(e);
  window.addEventListener("keydown", listener);
  cleanups.push(() => window.removeEventListener("keydown", listener));
  return seen;
}

function newTextEditor(): EditorState {
  const editor = new EditorState("cap1");
  editor.setTool("text");
  editor.beginTextEdit(null, { x: 40, y: 30 });
  return editor;
}

function addText(editor: EditorState, patch: Partial<TextShape> = {}): string {
  const shape: Shape = {
    ...editor.baseProps(),
    kind: "text",
    x: 10,
    y: 20,
    text: "Hello",
    fontSize: 20,
    fontFamily: editor.fontFamily,
    bold: false,
    italic: false,
    underline: false,
    ...patch,
  };
  editor.commit([{ type: "add", shape, index: editor.doc.shapes.length }], "Add");
  return shape.id;
}

describe("opening", () => {
  it("takes the focus on the next frame, an empty box being 40px wide", async () => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    expect(document.activeElement).toBe(box);
    expect(box.getBoundingClientRect().width).toBe(40);
    expect(box.hasAttribute("data-text-edit")).toBe(true);
  });

  it("drops its first-frame focus when it goes before that frame", async () => {
    const editor = newTextEditor();
    const other = hostOf().appendChild(document.createElement("input"));
    other.focus();
    const component = mount(TextEditBox, { target: hostOf(), props: { editor } });
    flushSync();
    unmount(component);
    await nextFrame();
    await nextFrame();
    expect(document.activeElement).toBe(other);
  });

  it("puts the caret after an existing text", async () => {
    const editor = new EditorState("cap1");
    const id = addText(editor, { text: "Hello world" });
    editor.beginTextEdit(id);
    const box = await openBox(editor);
    expect(box.value).toBe("Hello world");
    expect([box.selectionStart, box.selectionEnd]).toEqual([11, 11]);
  });
});

describe("typing and ending the edit", () => {
  it.each([
    ["Ctrl+Enter commits one state holding the text", "{Control>}{Enter}{/Control}", ["Capture", "Add text"], ["Hello"]],
    ["Escape drops the new text", "{Escape}", ["Capture"], []],
  ])("%s", async (_, keys, labels, texts) => {
    const editor = newTextEditor();
    await openBox(editor);
    const seen = windowKeys();

    await userEvent.keyboard("Hello");
    expect(editor.textEdit?.shape.text).toBe("Hello");
    expect(editor.history.nodes.size).toBe(1);

    await userEvent.keyboard(keys);
    expect(editor.textEdit).toBeNull();
    expect([...editor.history.nodes.values()].map((n) => n.label)).toEqual(labels);
    expect(editor.doc.shapes.map((s) => (s as TextShape).text)).toEqual(texts);
    expect(seen).toEqual([]);
  });

  it("Escape leaves an edited existing text in its stored form", async () => {
    const editor = new EditorState("cap1");
    const id = addText(editor);
    const before = editor.history;
    editor.beginTextEdit(id);
    await openBox(editor);
    await userEvent.keyboard(" there{Escape}");
    expect(editor.history).toBe(before);
    expect((editor.doc.shapes[0] as TextShape).text).toBe("Hello");
  });

  it("plain Enter starts a new line and the box grows by one line height", async () => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    await userEvent.keyboard("ab");
    const oneLine = box.getBoundingClientRect().height;
    expectHolds(box, 20 * 1.25);

    await userEvent.keyboard("{Enter}cd");
    expect(editor.textEdit?.shape.text).toBe("ab\ncd");
    expect(box.getBoundingClientRect().height - oneLine).toBe(20 * 1.25);
    expectHolds(box, 2 * 20 * 1.25);
    expect(editor.history.nodes.size).toBe(1);
  });

  it("widens with its text and keeps the edit open when the focus leaves", async () => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    await userEvent.keyboard("a fairly long line of text");
    const width = box.getBoundingClientRect().width;
    expect(width).toBeGreaterThan(150);
    expect(box.scrollWidth).toBeLessThanOrEqual(width);

    const other = hostOf().appendChild(document.createElement("button"));
    other.focus();
    expect(document.activeElement).toBe(other);
    expect(editor.textEdit?.shape.text).toBe("a fairly long line of text");
  });
});

describe("style keys", () => {
  it.each<[string, string, { bold?: boolean; italic?: boolean; underline?: boolean }]>([
    ["Ctrl+B", "{Control>}b{/Control}", { bold: true }],
    ["Ctrl+Shift+B", "{Control>}{Shift>}B{/Shift}{/Control}", { bold: true }],
    ["Ctrl+I", "{Control>}i{/Control}", { italic: true }],
    ["Ctrl+U", "{Control>}u{/Control}", { underline: true }],
    ["Ctrl+Alt+B", "{Control>}{Alt>}b{/Alt}{/Control}", {}],
  ])("%s in the box changes only what it names, and never reaches the shortcuts", async (_, keys, changed) => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    const seen = windowKeys();
    await userEvent.keyboard(keys);
    const { bold, italic, underline } = editor.textEdit!.shape;
    expect({ bold, italic, underline }).toEqual({ bold: false, italic: false, underline: false, ...changed });
    expect(editor.textEdit!.shape.text).toBe("");
    expect(editor.history.nodes.size).toBe(1);
    expect(seen).toEqual([]);
    expect(getComputedStyle(box).fontWeight).toBe(changed.bold ? "700" : "400");
  });

  it("Ctrl+A keeps its field behaviour", async () => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    await userEvent.keyboard("abc{Control>}a{/Control}");
    expect([box.selectionStart, box.selectionEnd]).toEqual([0, 3]);
  });
});

describe("placement", () => {
  async function mountCanvas(editor: EditorState): Promise<HTMLElement> {
    const area = hostOf("position: fixed; left: 17px; top: 23px; width: 600px; height: 400px");
    const bitmap = await createImageBitmap(new ImageData(300, 200));
    const component = mount(EditorCanvas, {
      target: area,
      props: { editor, bitmap, pixels: null, onPopover: () => {} },
    });
    cleanups.push(() => unmount(component));
    flushSync();
    return area.querySelector<HTMLElement>(".host")!;
  }

  it("shows a size-20 text at zoom 2 in a 40px font where the canvas puts the text, following pan", async () => {
    const editor = new EditorState("cap1");
    const id = addText(editor, { x: 10, y: 20, fontSize: 20, color: "#34C759", underline: true });
    const canvasHost = await mountCanvas(editor);
    editor.zoomRequest = null;
    editor.zoom = 2;
    editor.pan = { x: 30, y: 40 };
    editor.beginTextEdit(id);
    const box = await openBox(editor);

    const area = canvasHost.getBoundingClientRect();
    let r = box.getBoundingClientRect();
    expect([r.left, r.top]).toEqual([area.left + 30 + 10 * 2, area.top + 40 + 20 * 2]);
    const css = getComputedStyle(box);
    expect(css.fontSize).toBe("40px");
    expect(css.lineHeight).toBe("50px");
    expectHolds(box, 50);
    expect(css.color).toBe("rgb(52, 199, 89)");
    expect(css.textDecorationLine).toBe("underline");

    editor.pan = { x: -5, y: 0 };
    editor.zoom = 1;
    flushSync();
    r = box.getBoundingClientRect();
    expect([r.left, r.top]).toEqual([area.left - 5 + 10, area.top + 20]);
    expect(getComputedStyle(box).fontSize).toBe("20px");
    expectHolds(box, 25);
  });

  it("resizes when the working copy's font size changes", async () => {
    const editor = newTextEditor();
    const box = await openBox(editor);
    await userEvent.keyboard("Hello");
    const narrow = box.getBoundingClientRect();
    editor.setFontSize(40);
    flushSync();
    const wide = box.getBoundingClientRect();
    expectHolds(box, 50);
    expect(wide.width).toBeGreaterThan(narrow.width);
    // A second line at the new size adds the new line height.
    await userEvent.keyboard("{Enter}x");
    expect(box.getBoundingClientRect().height - wide.height).toBe(50);
  });
});
