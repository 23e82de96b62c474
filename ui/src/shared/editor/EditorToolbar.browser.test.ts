// The toolbar mounted on a real editor state: what it shows follows the state, what it does goes through it.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page } from "vitest/browser";
import type { Shape } from "./annotationModel";
import EditorToolbar, { TOOLBAR_TOOLS } from "./EditorToolbar.svelte";
import { EditorState } from "./editorState.svelte";
import { currentNode } from "./historyTree";
import { SHORTCUT_KEY_MAP } from "./shortcuts";

let mounted: { component: object; host: HTMLElement } | null = null;

function mountBar(props: Partial<{ copyLabel: string; copyTitle: string; onCopy: () => void }> = {}, hostWidth = 900) {
  const editor = new EditorState("cap1");
  const host = document.createElement("div");
  host.style.cssText = `position: relative; width: ${hostWidth}px; height: 200px`;
  document.body.append(host);
  const component = mount(EditorToolbar, { target: host, props: { editor, ...props } });
  mounted = { component, host };
  flushSync();
  const q = <T extends Element = HTMLButtonElement>(sel: string) => host.querySelector<T>(sel)!;
  const all = (sel: string) => [...host.querySelectorAll<HTMLButtonElement>(sel)];
  const click = (el: HTMLElement) => {
    el.click();
    flushSync();
  };
  return { editor, host, q, all, click };
}

function addRect(editor: EditorState, hidden = false): string {
  const shape: Shape = { ...editor.baseProps(), hidden, kind: "rect", x: 10, y: 10, w: 40, h: 30 };
  editor.commit([{ type: "add", shape, index: editor.doc.shapes.length }], "Add");
  return shape.id;
}

afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

/** The rows the buttons stand in, told by their middles. */
function rowsOf(buttons: HTMLElement[]): number {
  return new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top + b.getBoundingClientRect().height / 2))).size;
}

describe("placement", () => {
  it("floats 12 px above the host's bottom edge, centred, in one row of 44 px", () => {
    const { host, q, all } = mountBar();
    const hostBox = host.getBoundingClientRect();
    const bar = q<HTMLElement>(".bar").getBoundingClientRect();
    expect(hostBox.bottom - bar.bottom).toBeCloseTo(12, 1);
    expect(bar.left - hostBox.left).toBeCloseTo(hostBox.right - bar.right, 1);
    expect(bar.height).toBeCloseTo(44, 1);
    const middles = all("button").map((b) => {
      const r = b.getBoundingClientRect();
      return Math.round(r.top + r.height / 2);
    });
    expect(new Set(middles).size).toBe(1);
  });

  // Host widths: wide, the 720-pixel window of a small capture, and that window with a side panel
  // or two open.
  it.each([
    [900, 1, false],
    [720, 1, true],
    [520, 2, false],
    [300, 2, true],
  ])("in a %i px canvas area: %i row(s), shrunk %s, every button whole and in reach", async (width, rows, shrunk) => {
    // Wide enough for the hosts, so that every button's middle can be hit.
    await page.viewport(1000, 600);
    const { host, q, all } = mountBar({}, width);
    const bar = q<HTMLElement>(".bar");
    await expect.poll(() => rowsOf(all("button"))).toBe(rows);
    const hostBox = host.getBoundingClientRect();
    const barBox = bar.getBoundingClientRect();
    expect(barBox.left).toBeGreaterThanOrEqual(hostBox.left);
    expect(barBox.right).toBeLessThanOrEqual(hostBox.right);
    expect(hostBox.bottom - barBox.bottom).toBeCloseTo(12, 1);
    expect(bar.scrollWidth).toBeLessThanOrEqual(bar.clientWidth);

    const tool = q(".tool").getBoundingClientRect();
    if (shrunk) {
      expect(tool.width).toBeLessThan(34);
      expect(tool.width).toBeGreaterThanOrEqual(34 * 0.8 * (rows === 1 ? 1 : 0.75));
    } else {
      expect(tool.width).toBeCloseTo(34, 1);
    }
    // Tools above, palette, width, panels and the copy button below.
    if (rows === 2) expect(q(".copy").getBoundingClientRect().top).toBeGreaterThan(tool.bottom);
    for (const button of all("button")) {
      const r = button.getBoundingClientRect();
      expect(r.left).toBeGreaterThanOrEqual(barBox.left);
      expect(r.right).toBeLessThanOrEqual(barBox.right);
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      expect(hit?.closest("button"), button.title).toBe(button);
    }
    // The text format bar stands on the toolbar's top.
    const top = parseFloat(host.style.getPropertyValue("--toolbar-top"));
    expect(top).toBeCloseTo(hostBox.bottom - barBox.top, 0);
  });

  it("goes back to one full-size row when its area widens", async () => {
    const { host, q, all } = mountBar({}, 460);
    await expect.poll(() => rowsOf(all("button"))).toBe(2);
    host.style.width = "1000px";
    await expect.poll(() => rowsOf(all("button"))).toBe(1);
    expect(q(".tool").getBoundingClientRect().width).toBeCloseTo(34, 1);
  });

  it("shrinks to keep a copy button grown by its badge in its area", async () => {
    const { editor, host, q } = mountBar({}, 1400);
    const toolWidth = () => q(".tool").getBoundingClientRect().width;
    // Just wide enough for the bar without the badge.
    host.style.width = `${q<HTMLElement>(".bar").offsetWidth + 16 + 4}px`;
    await expect.poll(toolWidth).toBeCloseTo(34, 1);
    for (let i = 0; i < 3; i++) addRect(editor, true);
    flushSync();
    expect(q(".badge").textContent).toBe("3 hidden");
    await expect.poll(toolWidth).toBeLessThan(33);
    expect(q(".copy").getBoundingClientRect().right).toBeLessThanOrEqual(host.getBoundingClientRect().right - 8 + 0.5);
  });
});

describe("tool buttons", () => {
  it("choose the tool, mark only it active, and show the tool's shortcut key", () => {
    const { editor, all, click } = mountBar();
    const buttons = all(".tool").slice(0, TOOLBAR_TOOLS.length);
    expect(buttons[0]!.title).toBe("Select (V)");
    expect(buttons[0]!.classList.contains("active")).toBe(true);

    TOOLBAR_TOOLS.forEach((tool, i) => {
      const button = buttons[i]!;
      const hint = button.querySelector(".hint")!.textContent!;
      expect(SHORTCUT_KEY_MAP.get(hint.toLowerCase()), tool.id).toBe(`tool:${tool.id}`);
      click(button);
      expect(editor.tool).toBe(tool.id);
      expect(buttons.filter((b) => b.classList.contains("active"))).toEqual([button]);
    });
  });

  it("commit an open text edit before switching the tool", () => {
    const { editor, all, click } = mountBar();
    editor.setTool("text");
    editor.beginTextEdit(null, { x: 20, y: 30 });
    editor.textEdit = { ...editor.textEdit!, shape: { ...editor.textEdit!.shape, text: "note" } };
    click(all(".tool")[1]!);
    expect(editor.textEdit).toBeNull();
    expect(currentNode(editor.history).label).toBe("Add text");
    expect(editor.doc.shapes.map((s) => s.kind)).toEqual(["text"]);
    expect(editor.tool).toBe("rect");
  });
});

describe("swatches", () => {
  it("set the colour through the editor, recolouring the selection in one step", () => {
    const { editor, all, click } = mountBar();
    const swatches = all(".swatch");
    expect(swatches.map((s) => s.getAttribute("aria-label"))).toEqual(editor.palette.map((_, i) => `Color ${i + 1}`));
    expect(swatches[2]!.style.getPropertyValue("--c")).toBe(editor.palette[2]);

    const id = addRect(editor);
    editor.selection.add(id);
    click(swatches[2]!);
    expect(editor.color).toBe(editor.palette[2]);
    expect(currentNode(editor.history).label).toBe("Recolor Rectangle");
    expect(editor.doc.shapes[0]!.color).toBe(editor.palette[2]);
    expect(swatches.filter((s) => s.classList.contains("active"))).toEqual([swatches[2]]);
  });

  it("match the current colour without regard to case and follow a new palette at once", () => {
    const { editor, all } = mountBar();
    editor.color = "#ff3b30";
    flushSync();
    expect(all(".swatch.active").map((s) => s.title)).toEqual(["Color 1"]);

    editor.palette = ["#000000", "#111111", "#FF3B30", "#333333"];
    flushSync();
    const swatches = all(".swatch");
    expect(swatches.map((s) => s.style.getPropertyValue("--c"))).toEqual(editor.palette);
    expect(all(".swatch.active")).toEqual([swatches[2]]);

    editor.palette = ["#000000"];
    flushSync();
    expect(all(".swatch")).toHaveLength(1);
    expect(all(".swatch.active")).toEqual([]);
  });
});

describe("width button", () => {
  it.each([
    [3, 4],
    [15, 16],
    [16, 1],
  ])("at width %i gives %i", (from, to) => {
    const { editor, q, click } = mountBar();
    editor.width = from;
    flushSync();
    click(q(".width"));
    expect(editor.width).toBe(to);
  });

  it("cycles 1 to 16 and back, showing the number and a bar of at most 12 px", () => {
    const { editor, q, click } = mountBar();
    editor.width = 1;
    flushSync();
    const seen: Array<[number, string, string, string]> = [];
    for (let i = 0; i < 16; i++) {
      seen.push([editor.width, q(".num").textContent!, q<HTMLElement>(".line").style.height, q(".width").title]);
      click(q(".width"));
    }
    expect(editor.width).toBe(1);
    expect(seen).toEqual(
      Array.from({ length: 16 }, (_, i) => {
        const w = i + 1;
        return [w, `${w}`, `${Math.min(w, 12)}px`, `Stroke width ${w} (wheel, [ ])`];
      }),
    );
    expect(q<HTMLElement>(".line").getBoundingClientRect().height).toBe(1);
  });

  it("goes through the editor: the width ring shows and the selection gets the width", () => {
    const { editor, q, click } = mountBar();
    const id = addRect(editor);
    editor.selection.add(id);
    const before = Date.now();
    click(q(".width"));
    expect(editor.widthPreviewUntil).toBeGreaterThanOrEqual(before + 600);
    expect(editor.doc.shapes[0]!.width).toBe(4);
    expect(currentNode(editor.history).label).toBe("Set width 4");
  });
});

describe("panel toggles", () => {
  it.each([
    ["History (H)", "showHistory"],
    ["Objects (O)", "showObjects"],
  ] as const)("%s flips %s and shows it as active", (title, flag) => {
    const { editor, q, click } = mountBar();
    const button = q(`button[title="${title}"]`);
    click(button);
    expect(editor[flag]).toBe(true);
    expect(button.classList.contains("active")).toBe(true);
    click(button);
    expect(editor[flag]).toBe(false);
    expect(button.classList.contains("active")).toBe(false);
  });
});

describe("copy button", () => {
  it("shows the default label and title and runs onCopy", () => {
    const onCopy = vi.fn();
    const { q, click } = mountBar({ onCopy });
    const copy = q(".copy");
    expect(copy.textContent!.trim()).toBe("Copy");
    expect(copy.title).toBe("Copy to clipboard and close (Enter)");
    click(copy);
    expect(onCopy).toHaveBeenCalledTimes(1);
    expect(onCopy).toHaveBeenCalledWith();
  });

  it("takes a host's label and title, and does nothing without onCopy", () => {
    const { editor, q, click } = mountBar({ copyLabel: "Export", copyTitle: "Export, copy to clipboard (Enter)" });
    const copy = q(".copy");
    expect(copy.textContent!.trim()).toBe("Export");
    expect(copy.title).toBe("Export, copy to clipboard (Enter)");
    const history = editor.history;
    expect(() => click(copy)).not.toThrow();
    expect(editor.history).toBe(history);
  });

  it("carries a badge with the number of hidden shapes only while there are some", () => {
    const { editor, q } = mountBar();
    addRect(editor);
    flushSync();
    expect(q(".badge")).toBeNull();
    for (let i = 0; i < 3; i++) addRect(editor, true);
    flushSync();
    expect(q(".badge").textContent).toBe("3 hidden");
    expect(q(".copy").firstChild!.textContent!.trim()).toBe("Copy");
    editor.undo();
    flushSync();
    expect(q(".badge").textContent).toBe("2 hidden");
  });
});
