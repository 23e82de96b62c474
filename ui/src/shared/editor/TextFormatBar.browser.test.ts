// The format bar on a real editor state: what it shows comes from the text concerned, and its
// changes reach the working copy during an edit, the selected texts otherwise.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import { userEvent } from "vitest/browser";
import type { Shape, TextShape } from "./annotationModel";
import { EditorState } from "./editorState.svelte";
import { currentNode } from "./historyTree";
import TextEditBox from "./TextEditBox.svelte";
import TextFormatBar from "./TextFormatBar.svelte";

const cleanups: (() => void)[] = [];

afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
});

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function mountBar(editor: EditorState, withBox = false) {
  const host = document.createElement("div");
  host.style.cssText = "position: relative; width: 900px; height: 300px";
  document.body.append(host);
  const bar = mount(TextFormatBar, { target: host, props: { editor } });
  const box = withBox ? mount(TextEditBox, { target: host, props: { editor } }) : null;
  cleanups.push(() => {
    unmount(bar);
    if (box) unmount(box);
    host.remove();
  });
  flushSync();
  await nextFrame();
  const q = <T extends HTMLElement>(sel: string) => host.querySelector<T>(sel)!;
  const fmt = (title: string) => q<HTMLButtonElement>(`.fmt[title^="${title}"]`);
  return {
    q,
    family: q<HTMLSelectElement>("select.family"),
    size: q<HTMLInputElement>("input.size"),
    bold: fmt("Bold"),
    italic: fmt("Italic"),
    underline: fmt("Underline"),
  };
}

function addText(editor: EditorState, patch: Partial<TextShape> = {}): string {
  const shape: Shape = {
    ...editor.baseProps(),
    kind: "text",
    x: 10,
    y: 20,
    text: "Hello",
    fontSize: 20,
    fontFamily: "Arial",
    bold: false,
    italic: false,
    underline: false,
    ...patch,
  };
  editor.commit([{ type: "add", shape, index: editor.doc.shapes.length }], "Add");
  return shape.id;
}

/** A new text being typed with the text tool, the box and the bar mounted. */
async function editingText(typed: string) {
  const editor = new EditorState("cap1");
  editor.setTool("text");
  editor.beginTextEdit(null, { x: 5, y: 5 });
  const bar = await mountBar(editor, true);
  const box = document.querySelector<HTMLTextAreaElement>("textarea.edit")!;
  await userEvent.keyboard(typed);
  return { editor, bar, box };
}

const labels = (editor: EditorState) => [...editor.history.nodes.values()].map((n) => n.label);
const pressed = (b: HTMLElement) => [b.classList.contains("active"), b.getAttribute("aria-pressed")];

describe("during a text edit", () => {
  it("changes only the working copy, keeps the caret in the box, and commits everything as one step", async () => {
    const { editor, bar, box } = await editingText("Hi");

    await userEvent.click(bar.bold);
    expect(document.activeElement).toBe(box);
    expect(editor.textEdit?.shape.bold).toBe(true);
    expect(pressed(bar.bold)).toEqual([true, "true"]);
    expect(getComputedStyle(box).fontWeight).toBe("700");
    await userEvent.keyboard("!");
    expect(editor.textEdit?.shape.text).toBe("Hi!");

    await userEvent.selectOptions(bar.family, "Georgia");
    await userEvent.fill(bar.size, "30");
    await userEvent.keyboard("{Enter}");
    expect(editor.textEdit?.shape).toMatchObject({ fontFamily: "Georgia", fontSize: 30, bold: true, text: "Hi!" });
    expect(getComputedStyle(box).fontFamily).toMatch(/^Georgia/);
    expect(labels(editor)).toEqual(["Capture"]);
    expect(editor.doc.shapes).toEqual([]);
    // The editor's own style follows, so the next text starts alike.
    expect([editor.fontFamily, editor.fontSize, editor.bold]).toEqual(["Georgia", 30, true]);

    editor.commitTextEdit();
    expect(labels(editor)).toEqual(["Capture", "Add text"]);
    expect(editor.doc.shapes[0]).toMatchObject({ text: "Hi!", fontFamily: "Georgia", fontSize: 30, bold: true });
  });

  it("sends typing back to the box after a family is chosen or a size entered, not after leaving the field", async () => {
    const { editor, bar, box } = await editingText("Fo");

    // Left on the drop-down, the next letter would pick "Arial" and be lost to the text.
    bar.family.focus();
    await userEvent.selectOptions(bar.family, "Georgia");
    expect(document.activeElement).toBe(box);
    await userEvent.keyboard("nt a");
    expect(editor.textEdit?.shape).toMatchObject({ text: "Font a", fontFamily: "Georgia" });

    await userEvent.fill(bar.size, "30");
    await userEvent.keyboard("{Enter}");
    expect(document.activeElement).toBe(box);
    await userEvent.keyboard("nd");
    expect(editor.textEdit?.shape).toMatchObject({ text: "Font and", fontSize: 30 });

    // A size committed by moving on to the drop-down leaves the focus there.
    await userEvent.fill(bar.size, "24");
    bar.family.focus();
    expect(editor.textEdit?.shape.fontSize).toBe(24);
    expect(document.activeElement).toBe(bar.family);
  });

  it("takes letters typed on the drop-down before its pick lands into the text, then the pick", async () => {
    const { editor, bar, box } = await editingText("Fo");
    const family = bar.family.value;

    // Its menu has closed; the pick comes after the typing.
    bar.family.focus();
    await userEvent.keyboard("nt");
    expect(document.activeElement).toBe(box);
    expect(editor.textEdit?.shape).toMatchObject({ text: "Font" });
    expect(bar.family.value).toBe(family);
    await userEvent.selectOptions(bar.family, "Georgia");
    await userEvent.keyboard(" a");
    expect(editor.textEdit?.shape).toMatchObject({ text: "Font a", fontFamily: "Georgia" });
  });

  it("shows the edited text's style rather than the selection's or the editor's", async () => {
    const editor = new EditorState("cap1");
    const plain = addText(editor, { fontFamily: "Consolas", fontSize: 12 });
    const styled = addText(editor, { fontFamily: "Georgia", fontSize: 44, italic: true, underline: true });
    editor.selection.add(plain);
    editor.beginTextEdit(styled);
    const bar = await mountBar(editor);
    expect([bar.family.value, bar.size.value]).toEqual(["Georgia", "44"]);
    expect([bar.bold, bar.italic, bar.underline].map(pressed)).toEqual([
      [false, "false"],
      [true, "true"],
      [true, "true"],
    ]);
  });
});

describe("with texts selected and no edit open", () => {
  it("restyles the selected text in one history step", async () => {
    const editor = new EditorState("cap1");
    const id = addText(editor);
    editor.selection.add(id);
    const bar = await mountBar(editor);
    expect(bar.family.value).toBe("Arial");

    await userEvent.selectOptions(bar.family, "Georgia");
    expect(labels(editor)).toEqual(["Capture", "Add", "Text style"]);
    expect(editor.doc.shapes[0]).toMatchObject({ fontFamily: "Georgia" });
    expect(bar.family.value).toBe("Georgia");

    await userEvent.click(bar.underline);
    expect(labels(editor)).toEqual(["Capture", "Add", "Text style", "Text style"]);
    expect(pressed(bar.underline)).toEqual([true, "true"]);
  });

  it("commits a size only when the field's value is committed, rounded and clamped", async () => {
    const editor = new EditorState("cap1");
    const id = addText(editor);
    editor.selection.add(id);
    const { size } = await mountBar(editor);

    await userEvent.fill(size, "35");
    expect((editor.doc.shapes[0] as TextShape).fontSize).toBe(20);

    // Each entry is typed and committed with Enter; the field then shows what was set.
    for (const [typed, set] of [
      ["200", 96],
      ["300", 96],
      ["3", 8],
      ["20.6", 21],
      ["", 8],
    ] as const) {
      await userEvent.fill(size, typed);
      await userEvent.keyboard("{Enter}");
      expect((editor.doc.shapes[0] as TextShape).fontSize, typed).toBe(set);
      expect(size.value, typed).toBe(String(set));
    }
    expect(currentNode(editor.history).label).toBe("Font size 8");
  });
});

describe("with the text tool and nothing selected", () => {
  it("shows and changes only the style of the next new text", async () => {
    const editor = new EditorState("cap1");
    editor.setTool("text");
    editor.fontSize = 32;
    editor.italic = true;
    const before = editor.history;
    const bar = await mountBar(editor);
    expect([bar.family.value, bar.size.value]).toEqual([editor.fontFamily, "32"]);
    expect(pressed(bar.italic)).toEqual([true, "true"]);

    await userEvent.click(bar.italic);
    await userEvent.click(bar.bold);
    await userEvent.selectOptions(bar.family, "Consolas");
    expect([editor.italic, editor.bold, editor.fontFamily]).toEqual([false, true, "Consolas"]);
    expect(editor.history).toBe(before);

    editor.beginTextEdit(null, { x: 0, y: 0 });
    expect(editor.textEdit?.shape).toMatchObject({ italic: false, bold: true, fontFamily: "Consolas", fontSize: 32 });
  });

  it("lets keys pressed on the family drop-down through to the editor's shortcuts", async () => {
    const editor = new EditorState("cap1");
    editor.setTool("text");
    const { family } = await mountBar(editor);
    const seen: string[] = [];
    const listener = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener("keydown", listener);
    cleanups.push(() => window.removeEventListener("keydown", listener));
    family.focus();
    await userEvent.keyboard("r");
    expect(seen).toEqual(["r"]);
  });
});

describe("on a desktop that named its fonts", () => {
  it("lists the desktop's real fonts, shows a text's font among them and types in the one chosen", async () => {
    const bridge = globalThis.__KELVO__;
    const desktopFonts = {
      interface: "DejaVu Sans",
      sansSerif: "DejaVu Sans",
      serif: "DejaVu Serif",
      monospace: "DejaVu Sans Mono",
      cursive: "DejaVu Sans",
    };
    globalThis.__KELVO__ = { dispatch() {}, ...bridge, desktopFonts };
    cleanups.push(() => (globalThis.__KELVO__ = bridge));
    const editor = new EditorState("cap1");
    const id = addText(editor, { fontFamily: "Segoe UI" });
    editor.beginTextEdit(id);
    const bar = await mountBar(editor, true);
    const box = document.querySelector<HTMLTextAreaElement>("textarea.edit")!;

    expect([...bar.family.options].map((o) => o.text)).toEqual(["DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"]);
    expect(bar.family.selectedOptions[0]?.text).toBe("DejaVu Sans");
    expect(getComputedStyle(box).fontFamily).toMatch(/^"DejaVu Sans"/);

    await userEvent.selectOptions(bar.family, "DejaVu Serif");
    expect(editor.textEdit?.shape.fontFamily).toBe("Georgia");
    expect(getComputedStyle(box).fontFamily).toMatch(/^"DejaVu Serif"/);
  });
});
