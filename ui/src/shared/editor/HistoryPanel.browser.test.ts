// The history panel, its node menu and dialogs mounted on a real editor state in Chromium.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { newDocument, type BoxShape } from "./annotationModel";
import { EditorState } from "./editorState.svelte";
import HistoryPanel from "./HistoryPanel.svelte";
import { currentNode } from "./historyTree";
import { waitUntil } from "../testing/waitUntil";

let cleanups: (() => void)[] = [];

afterEach(() => {
  for (const c of cleanups.reverse()) c();
  cleanups = [];
  vi.restoreAllMocks();
});

/** Commits one new rectangle labelled `label` onto the current state; returns the new state's id. */
function add(editor: EditorState, label: string, from?: string): string {
  if (from !== undefined) editor.jumpTo(from);
  const shape = { ...editor.baseProps(), kind: "rect" as const, x: 2, y: 2, w: 20, h: 10 };
  editor.commit([{ type: "add", shape, index: editor.doc.shapes.length }], label);
  return editor.history.currentId;
}

/** A chain of states under `from` (the current state when not given); returns their ids in order. */
function chain(editor: EditorState, labels: string[], from?: string): string[] {
  return labels.map((label, i) => add(editor, label, i === 0 ? from : undefined));
}

async function mountPanel(options: { availableWidth?: number; build?: (editor: EditorState, root: string) => void } = {}) {
  const editor = new EditorState("cap1");
  editor.load(newDocument({ path: "", width: 64, height: 36 }), null);
  const root = editor.history.rootId;
  options.build?.(editor, root);
  const pixels = new ImageData(new Uint8ClampedArray(64 * 36 * 4).fill(200), 64, 36);
  const bitmap = await createImageBitmap(pixels);
  const host = document.createElement("div");
  host.style.cssText = "display: flex; height: 500px";
  document.body.append(host);
  const component = mount(HistoryPanel, {
    target: host,
    props: { editor, bitmap, pixels, availableWidth: options.availableWidth ?? 1280 },
  });
  cleanups.push(() => host.remove());
  const destroy = () => unmount(component);
  let destroyed = false;
  cleanups.push(() => {
    if (!destroyed) destroy();
  });
  flushSync();

  const q = <T extends HTMLElement = HTMLButtonElement>(sel: string) => host.querySelector<T>(sel);
  const tile = (id: string) => q(`.node[data-id="${id}"]`)!;
  const toggle = (id: string) => q(`.collapse-toggle[data-id="${id}"]`);
  const viewport = q<HTMLDivElement>(".tree-viewport")!;
  const handle = q<HTMLDivElement>(".resize-handle")!;
  const aside = q("aside")!;
  const key = (el: HTMLElement, k: string, mods: KeyboardEventInit = {}) => {
    const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods });
    el.dispatchEvent(e);
    flushSync();
    return e;
  };
  const click = (el: HTMLElement, mods: MouseEventInit = {}) => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...mods }));
    flushSync();
  };
  const openMenu = (id: string, x = 100, y = 100) => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y });
    tile(id).dispatchEvent(e);
    flushSync();
    return e;
  };
  const menu = () => q<HTMLDivElement>(".menu");
  const menuItems = () => [...host.querySelectorAll<HTMLButtonElement>(".menu button")];
  const menuItem = (text: string) => menuItems().find((b) => b.textContent!.trim() === text)!;
  const thumbnails = () => Object.fromEntries([...host.querySelectorAll<HTMLImageElement>(".node img")].map((img) => [img.closest<HTMLElement>(".node")!.dataset.id, img.src]));
  const unmountPanel = () => {
    destroyed = true;
    destroy();
  };
  return { editor, root, host, q, tile, toggle, viewport, handle, aside, key, click, openMenu, menu, menuItems, menuItem, thumbnails, unmountPanel };
}

/** Keydowns that reached the window, where the editor's shortcuts listen. */
function windowKeys(): string[] {
  const seen: string[] = [];
  const listener = (e: KeyboardEvent) => seen.push(e.key);
  window.addEventListener("keydown", listener);
  cleanups.push(() => window.removeEventListener("keydown", listener));
  return seen;
}

/** n branches straight under the root: n leaf columns. */
const branches = (n: number) => (editor: EditorState, root: string) => {
  for (let i = 0; i < n; i++) add(editor, `B${i}`, root);
};

describe("panel width", () => {
  it.each([
    ["a lone root: the smallest width overrides the automatic 162 px", 1280, 0, null, 260],
    ["three columns", 1280, 3, null, 394],
    ["five columns, capped", 1280, 5, null, 520],
    ["a narrow workspace, whatever is stored", 400, 0, 350, 200],
    ["a workspace of no width", 0, 0, null, 0],
  ])("%s", async (_name, availableWidth, columns, stored, width) => {
    const p = await mountPanel({ availableWidth, build: branches(columns) });
    p.editor.historyPanelWidth = stored;
    flushSync();
    expect(p.aside.style.width).toBe(`${width}px`);
    expect(p.handle.getAttribute("aria-valuenow")).toBe(String(width));
    expect(p.handle.getAttribute("aria-valuetext")).toBe(`${width} pixels`);
  });

  it("follows the handle's keys within its limits and consumes only them", async () => {
    const p = await mountPanel();
    const reached = windowKeys();
    expect([p.handle.getAttribute("aria-valuemin"), p.handle.getAttribute("aria-valuemax")]).toEqual(["260", "960"]);
    const steps: [string, KeyboardEventInit, number | null][] = [
      ["ArrowLeft", { shiftKey: true }, 308],
      ["ArrowLeft", {}, 324],
      ["ArrowRight", {}, 308],
      ["End", {}, 960],
      ["ArrowLeft", { shiftKey: true }, 960],
      ["Home", {}, 260],
      ["ArrowRight", { shiftKey: true }, 260],
      ["Enter", {}, null],
    ];
    for (const [k, mods, width] of steps) {
      expect(p.key(p.handle, k, mods).defaultPrevented, k).toBe(true);
      expect(p.editor.historyPanelWidth, k).toBe(width);
    }
    const auto = p.q(".auto")!;
    expect(auto.classList.contains("active")).toBe(true);
    expect(auto.getAttribute("aria-pressed")).toBe("true");
    expect(reached).toEqual([]);
    p.key(p.handle, "z");
    expect(reached).toEqual(["z"]);
  });

  it("widens while the handle is dragged left and returns to automatic on a double click", async () => {
    const p = await mountPanel();
    // Synthetic pointers cannot be captured; the capture itself is the browser's business.
    let captured = false;
    p.handle.setPointerCapture = () => void (captured = true);
    p.handle.hasPointerCapture = () => captured;
    p.handle.releasePointerCapture = () => void (captured = false);
    const pointer = (type: string, clientX: number, button = 0) => {
      const e = new PointerEvent(type, { pointerId: 7, clientX, button, bubbles: true, cancelable: true });
      p.handle.dispatchEvent(e);
      flushSync();
      return e;
    };
    expect(pointer("pointerdown", 500).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(p.handle);
    expect(p.handle.classList.contains("resizing")).toBe(true);
    pointer("pointermove", 400);
    expect(p.editor.historyPanelWidth).toBe(360);
    pointer("pointermove", -2000);
    expect(p.editor.historyPanelWidth).toBe(960);
    pointer("pointerup", -2000);
    expect([captured, p.handle.classList.contains("resizing")]).toEqual([false, false]);
    pointer("pointermove", 500);
    expect(p.editor.historyPanelWidth).toBe(960);

    p.handle.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    flushSync();
    expect(p.editor.historyPanelWidth).toBeNull();
  });
});

describe("map zoom", () => {
  const zoomOut = 'button[aria-label="Zoom out history"]';
  const zoomIn = 'button[aria-label="Zoom in history"]';

  it("clamps the buttons' steps and disables them at the limits", async () => {
    const p = await mountPanel();
    p.editor.historyZoom = 0.3;
    flushSync();
    p.click(p.q(zoomOut)!);
    expect(p.editor.historyZoom).toBe(0.25);
    expect(p.q(zoomOut)!.disabled).toBe(true);

    p.editor.historyZoom = 1.95;
    flushSync();
    p.click(p.q(zoomIn)!);
    expect(p.editor.historyZoom).toBe(2);
    expect(p.q(zoomIn)!.disabled).toBe(true);
    expect(p.q(".zoom-value")!.textContent).toBe("200%");

    expect(p.key(p.viewport, "0").defaultPrevented).toBe(true);
    expect(p.q(".zoom-value")!.textContent).toBe("100%");
  });

  it("takes the zoom keys in the map, from tiles too, and keeps them and the scroll keys from the editor", async () => {
    const p = await mountPanel();
    const reached = windowKeys();
    p.key(p.tile(p.root), "+");
    p.key(p.viewport, "=", { ctrlKey: true });
    expect(p.editor.historyZoom).toBeCloseTo(1.2);
    p.key(p.viewport, "-");
    expect(p.editor.historyZoom).toBeCloseTo(1.1);
    const arrow = p.key(p.viewport, "ArrowDown");
    expect(arrow.defaultPrevented).toBe(false);
    p.key(p.tile(p.root), "Enter");
    p.key(p.viewport, "z");
    p.key(p.viewport, "Escape");
    expect(reached).toEqual(["z", "Escape"]);
  });

  it("fits a large map into the viewport, never below 25 %", async () => {
    const wide = await mountPanel({ build: branches(6) });
    wide.click(wide.q(".fit-map")!);
    const vp = wide.viewport;
    // Six columns: 724 × 196 map pixels.
    expect(wide.editor.historyZoom).toBeCloseTo(Math.min((vp.clientWidth - 16) / 724, (vp.clientHeight - 16) / 196));
    expect(wide.editor.historyZoom).toBeLessThan(1);

    const huge = await mountPanel({ build: branches(40) });
    huge.click(huge.q(".fit-map")!);
    expect(huge.editor.historyZoom).toBe(0.25);
  });

  it("zooms with Ctrl + wheel in pixels and lines, and leaves a plain wheel alone", async () => {
    const p = await mountPanel();
    const wheel = (init: WheelEventInit) => {
      const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, ...init });
      p.viewport.dispatchEvent(e);
      flushSync();
      return e;
    };
    expect(wheel({ ctrlKey: true, deltaY: 100 }).defaultPrevented).toBe(true);
    expect(p.editor.historyZoom).toBeCloseTo(Math.exp(-0.2));
    wheel({ ctrlKey: true, deltaY: -3, deltaMode: WheelEvent.DOM_DELTA_LINE });
    expect(p.editor.historyZoom).toBeCloseTo(Math.exp(-0.2) * Math.exp(0.096));
    expect(wheel({ deltaY: 100 }).defaultPrevented).toBe(false);
    expect(p.editor.historyZoom).toBeCloseTo(Math.exp(-0.104));
  });

  it("keeps the map point under the pointer when Ctrl + wheel zooms", async () => {
    const p = await mountPanel({ build: branches(12) });
    const vp = p.viewport;
    await waitUntil(() => expect(vp.scrollLeft).toBeGreaterThan(0));
    vp.scrollLeft = 200;
    const box = vp.getBoundingClientRect();
    vp.dispatchEvent(
      new WheelEvent("wheel", { ctrlKey: true, deltaY: -200, clientX: box.left + 100, clientY: box.top + 40, bubbles: true, cancelable: true }),
    );
    flushSync();
    const z = Math.exp(0.4);
    expect(p.editor.historyZoom).toBeCloseTo(z);
    // Map x 300 was under the pointer at zoom 1.
    await waitUntil(() => expect(Math.abs(vp.scrollLeft - (300 * z - 100))).toBeLessThan(1));
  });

  it("clears the preview and closes the node menu on a zoom", async () => {
    const p = await mountPanel();
    p.openMenu(p.root);
    p.editor.previewHistoryNodes([p.root]);
    p.click(p.q(".zoom-value")!);
    expect(p.menu()).toBeNull();
    expect(p.editor.historyPreviewRequest).toBeNull();
  });
});

describe("keeping the current state in view", () => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

  it("scrolls the current tile into view, but not for a change of zoom alone", async () => {
    let ids: string[] = [];
    const p = await mountPanel({ build: (e, root) => void (ids = [...Array(12).keys()].map((i) => add(e, `B${i}`, root))) });
    const vp = p.viewport;
    // The current state is the newest branch, in column 11: its box ends at 14 + 11 × 116 + 96 + 8.
    await waitUntil(() => expect(vp.scrollLeft).toBe(1394 - vp.clientWidth));

    vp.scrollLeft = 0;
    p.editor.historyZoom = 1.5;
    flushSync();
    await frame();
    await frame();
    expect(vp.scrollLeft).toBe(0);

    // A history move scrolls again, at the new zoom.
    p.editor.jumpTo(ids[11]!);
    flushSync();
    await waitUntil(() => expect(vp.scrollLeft).toBe(1394 * 1.5 - vp.clientWidth));
  });
});

describe("thumbnails", () => {
  it("draws each state once, keeps unchanged thumbnails, and revokes replaced and removed ones", async () => {
    const created = vi.spyOn(URL, "createObjectURL");
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    let a = "";
    const p = await mountPanel({ build: (e) => void (a = add(e, "A")) });
    await waitUntil(() => expect(Object.keys(p.thumbnails())).toHaveLength(2));
    const first = p.thumbnails();
    expect(created).toHaveBeenCalledTimes(2);

    const b = add(p.editor, "B");
    flushSync();
    await waitUntil(() => expect(p.thumbnails()[b]).toBeDefined());
    expect(p.thumbnails()).toMatchObject(first);
    expect(created).toHaveBeenCalledTimes(3);
    expect(revoked).not.toHaveBeenCalled();

    // A coalesced stream rewrites its state in place: same id, a new document each time.
    vi.spyOn(Date, "now").mockReturnValue(5_000_000);
    const shape = p.editor.doc.shapes.at(-1) as BoxShape;
    const nudge = (x: number) => {
      p.editor.commitCoalesced([{ type: "replace", id: shape.id, after: { ...shape, x } }], "Nudge", "k");
      flushSync();
    };
    nudge(30);
    const c = p.editor.history.currentId;
    await waitUntil(() => expect(p.thumbnails()[c]).toBeDefined());
    const replaced = p.thumbnails()[c]!;
    nudge(31);
    expect(p.editor.history.currentId).toBe(c);
    await waitUntil(() => expect(p.thumbnails()[c]).not.toBe(replaced));
    expect(revoked).toHaveBeenCalledWith(replaced);
    expect(p.thumbnails()[a]).toBe(first[a]);

    p.editor.removeHistory(a, "branch");
    flushSync();
    expect(revoked).toHaveBeenCalledWith(first[a]);

    const left = Object.values(p.thumbnails());
    p.editor.previewHistoryNodes([p.root]);
    p.unmountPanel();
    for (const url of left) expect(revoked).toHaveBeenCalledWith(url);
    expect(p.editor.historyPreviewRequest).toBeNull();
  });

  it("encodes JPEG, keeps placeholders after a failed encoding, and draws them on the next change", async () => {
    const encode = vi.spyOn(OffscreenCanvas.prototype, "convertToBlob").mockRejectedValueOnce(new Error("no encoder"));
    const created = vi.spyOn(URL, "createObjectURL");
    const p = await mountPanel({ build: (e) => void add(e, "A") });
    await waitUntil(() => expect(encode).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    // The failure drops the rest of that pass.
    expect([created.mock.calls.length, p.host.querySelectorAll(".node .ph").length]).toEqual([0, 2]);

    add(p.editor, "B");
    flushSync();
    await waitUntil(() => expect(p.host.querySelectorAll(".node img")).toHaveLength(3));
    expect(encode).toHaveBeenLastCalledWith({ type: "image/jpeg", quality: 0.8 });
  });

  it("stores nothing from a pass abandoned while it encodes", async () => {
    const real = OffscreenCanvas.prototype.convertToBlob;
    let release = () => {};
    vi.spyOn(OffscreenCanvas.prototype, "convertToBlob").mockImplementationOnce(function (this: OffscreenCanvas, options) {
      const blob = real.call(this, options);
      return new Promise<Blob>((resolve) => (release = () => void blob.then(resolve)));
    });
    const created = vi.spyOn(URL, "createObjectURL");
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    const p = await mountPanel();
    // The root's first encoding is held; a new state changes the wanted states meanwhile.
    const a = add(p.editor, "A");
    flushSync();
    await waitUntil(() => expect(Object.keys(p.thumbnails()).sort()).toEqual([p.root, a].sort()));
    const stored = p.thumbnails();
    release();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(created).toHaveBeenCalledTimes(2);
    expect(revoked).not.toHaveBeenCalled();
    expect(p.thumbnails()).toEqual(stored);
  });

  it("draws only shown states, a collapsed tile showing its branch's final state", async () => {
    const created = vi.spyOn(URL, "createObjectURL");
    let ids: string[] = [];
    const p = await mountPanel({
      build: (e, root) => {
        ids = chain(e, ["A", "B", "C"]);
        e.jumpTo(root);
        e.toggleHistoryBranch(ids[0]!);
      },
    });
    await waitUntil(() => expect(Object.keys(p.thumbnails()).sort()).toEqual([p.root, ids[0]].sort()));
    expect(created).toHaveBeenCalledTimes(2);
    expect(p.tile(ids[0]!).querySelector(".lbl")!.textContent).toBe("→ C");
  });
});

describe("tiles", () => {
  it("preview on hover, jump on click, and mark with Ctrl and Shift", async () => {
    let a: string[] = [];
    let b = "";
    const p = await mountPanel({
      build: (e, root) => {
        a = chain(e, ["A1", "A2", "A3"]);
        b = add(e, "B", root);
      },
    });
    p.tile(a[1]!).dispatchEvent(new PointerEvent("pointerenter"));
    expect(p.editor.historyPreviewRequest).toEqual({ ids: [a[1]], throughFinalState: false });
    p.tile(a[1]!).dispatchEvent(new PointerEvent("pointerleave"));
    expect(p.editor.historyPreviewRequest).toBeNull();

    p.click(p.tile(a[0]!));
    expect(p.editor.history.currentId).toBe(a[0]);

    // The anchor is A1 (plain click); Shift+click on its descendant marks the line between them.
    p.click(p.tile(a[2]!), { shiftKey: true });
    expect([...p.editor.marked].sort()).toEqual([...a].sort());
    // Another branch than the anchor: only the clicked state.
    p.editor.marked.clear();
    p.click(p.tile(b), { shiftKey: true });
    expect([...p.editor.marked]).toEqual([b]);
    p.click(p.tile(b), { ctrlKey: true });
    expect(p.editor.marked.size).toBe(0);
    expect(p.q(".footer")!.textContent).toContain("Hover: preview");
  });

  it("keeps the focus a pointer gave only while the pointer stays in the panel", async () => {
    let a: string[] = [];
    const p = await mountPanel({ build: (e) => (a = chain(e, ["A1", "A2"])) });
    const outside = document.createElement("div");
    document.body.append(outside);
    cleanups.push(() => outside.remove());
    const zoomIn = p.q('[aria-label="Zoom in history"]')!;
    const pointerClick = (el: HTMLElement, mods: MouseEventInit = {}) => {
      el.focus();
      p.click(el, { detail: 1, ...mods });
    };

    // Else Enter would jump to the clicked tile instead of applying the marks or copying.
    pointerClick(p.tile(a[0]!), { ctrlKey: true });
    expect(p.editor.marked.has(a[0]!)).toBe(true);
    expect(document.activeElement).toBe(document.body);
    pointerClick(zoomIn);
    expect(p.editor.historyZoom).toBeCloseTo(1.1);
    expect(document.activeElement).toBe(document.body);

    // A click made from the keyboard keeps its focus, as does a press inside the panel.
    p.tile(a[1]!).focus();
    p.click(p.tile(a[1]!));
    expect(p.editor.history.currentId).toBe(a[1]);
    p.viewport.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(document.activeElement).toBe(p.tile(a[1]!));

    // A press elsewhere, such as on the canvas, which keeps the focus where it was.
    for (const focused of [p.viewport, p.handle]) {
      focused.focus();
      outside.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      expect(document.activeElement).toBe(document.body);
    }
  });

  it("shows a lone root as one tile without a toggle, counting 0 / 0", async () => {
    const p = await mountPanel();
    expect(p.host.querySelectorAll(".node")).toHaveLength(1);
    expect(p.toggle(p.root)).toBeNull();
    expect(p.tile(p.root).classList.contains("current")).toBe(true);
    expect(p.q(".header .muted")!.textContent).toBe("0 / 0");
  });

  it("marks the root only while it is collapsed", async () => {
    const p = await mountPanel({ build: (e) => void add(e, "A") });
    p.click(p.tile(p.root), { ctrlKey: true });
    expect(p.editor.marked.size).toBe(0);
    p.click(p.toggle(p.root)!);
    p.click(p.tile(p.root), { ctrlKey: true });
    expect([...p.editor.marked]).toEqual([p.root]);
    expect(p.tile(p.root).querySelector(".dot")).not.toBeNull();
    expect(p.q(".footer")!.textContent).toContain("1 marked");
  });

  it("applies dragged states onto the current tile only", async () => {
    let a = "";
    let b = "";
    let c = "";
    const p = await mountPanel({
      build: (e, root) => {
        a = add(e, "A", root);
        b = add(e, "B", root);
        c = add(e, "C", root);
      },
    });
    const drag = (type: string, id: string) => {
      const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
      p.tile(id).dispatchEvent(e);
      flushSync();
      return e;
    };
    const size = () => p.editor.history.nodes.size;

    // Onto a tile that is not current: refused.
    drag("dragstart", a);
    expect(drag("dragover", b).defaultPrevented).toBe(false);
    drag("drop", b);
    drag("dragend", a);
    expect(size()).toBe(4);

    // An unmarked tile applies alone, and the marks go.
    p.editor.marked.add(b);
    drag("dragstart", a);
    expect(drag("dragover", c).defaultPrevented).toBe(true);
    drag("drop", c);
    drag("dragend", a);
    expect(currentNode(p.editor.history)).toMatchObject({ label: "Apply: A", appliedFrom: a });
    expect(p.editor.marked.size).toBe(0);

    // A marked tile applies every marked state.
    p.editor.marked.add(a);
    p.editor.marked.add(b);
    const before = size();
    const current = p.editor.history.currentId;
    drag("dragstart", b);
    drag("drop", current);
    drag("dragend", b);
    const made = [...p.editor.history.nodes.values()].slice(before).map((n) => n.appliedFrom);
    expect(made.sort()).toEqual([a, b].sort());
    expect(p.editor.marked.size).toBe(0);
  });

  it("names an applied state's lost source and shows its link icon", async () => {
    let a = "";
    const p = await mountPanel({
      build: (e, root) => {
        a = add(e, "A", root);
        add(e, "B", root);
        e.applyNodes([a]);
      },
    });
    const applied = p.editor.history.currentId;
    expect(p.tile(applied).title).toBe("Apply: A (applied from A, step 1) · Hover to preview applying");
    expect(p.q(".apply-edge")).not.toBeNull();
    expect(p.q(".apply-legend")!.textContent).toContain("Applied step → result");

    p.editor.removeHistory(a, "state");
    flushSync();
    expect(p.tile(applied).querySelector(".link path")).toBeInstanceOf(SVGPathElement);
    expect(p.tile(applied).title).toBe("Apply: A (source step no longer in history) · Hover to preview applying");
    expect(p.q(".apply-edge")).toBeNull();
  });

  it("shows a collapsed ancestor of the current state as containing it", async () => {
    let ids: string[] = [];
    const p = await mountPanel({ build: (e) => void (ids = chain(e, ["A", "B", "C"])) });
    expect(p.q(".header .muted")!.textContent).toBe("3 / 3");
    const t = p.toggle(ids[0]!)!;
    expect([t.getAttribute("aria-label"), t.title]).toEqual(["Collapse branch at A", "Collapse descendants"]);
    p.click(t);
    const collapsed = p.toggle(ids[0]!)!;
    expect(p.editor.collapsedHistory.has(ids[0]!)).toBe(true);
    expect(collapsed.classList.contains("contains-current")).toBe(true);
    expect(collapsed.getAttribute("aria-expanded")).toBe("false");
    expect(collapsed.getAttribute("aria-label")).toBe("Expand branch at A");
    expect(collapsed.title).toBe("2 hidden states (includes current state) · Click to expand");
    expect(collapsed.querySelector(".hidden-count")!.textContent).toBe("2");
    expect(p.tile(ids[0]!).title).toBe("A → C (final state, step 3) · Hover to preview applying");
  });
});

describe("node menu", () => {
  /** root → A (two children A1, A2), root → S → T (a run), and L a leaf under A1. */
  const build = (ids: Record<string, string>) => (e: EditorState, root: string) => {
    ids.A = add(e, "A", root);
    ids.A1 = add(e, "A1", ids.A);
    ids.L = add(e, "L");
    ids.A2 = add(e, "A2", ids.A);
    ids.S = add(e, "S", root);
    ids.T = add(e, "T");
  };

  it.each([
    [
      "the root",
      "root",
      false,
      ["Apply this step here", "Apply through final state", "Mark", "Collapse branch", "Choose final state…", "Remove this state…", "Prune this branch…"],
    ],
    ["a leaf", "L", false, ["Apply this step here", "Mark", "Remove this state…", "Prune this branch…"]],
    [
      "a state with two children",
      "A",
      false,
      ["Apply this step here", "Apply through final state", "Mark", "Collapse branch", "Choose final state…", "Remove this state…", "Prune this branch…"],
    ],
    [
      "a state with one child",
      "S",
      false,
      ["Apply this step here", "Apply through final state", "Mark", "Collapse branch", "Choose final state…", "Group consecutive states…", "Remove this state…", "Prune this branch…"],
    ],
    [
      "a collapsed state",
      "A",
      true,
      ["Apply collapsed states here", "Mark", "Expand branch", "Choose final state…", "Remove this state…", "Prune this branch…"],
    ],
  ])("shows the items of %s", async (_name, which, collapse, items) => {
    const ids: Record<string, string> = {};
    const p = await mountPanel({ build: build(ids) });
    ids.root = p.root;
    if (collapse) p.editor.toggleHistoryBranch(ids[which]!);
    flushSync();
    expect(p.openMenu(ids[which]!).defaultPrevented).toBe(true);
    expect(p.menuItems().map((b) => b.textContent!.trim())).toEqual(items);
    const disabled = p.menuItems().filter((b) => b.disabled).map((b) => b.textContent!.trim());
    expect(disabled).toEqual(which === "root" ? ["Remove this state…", "Prune this branch…"] : []);
  });

  it("marks the root only when collapsed, and closes after every item", async () => {
    const ids: Record<string, string> = {};
    const p = await mountPanel({ build: build(ids) });
    p.openMenu(p.root);
    p.click(p.menuItem("Mark"));
    expect(p.menu()).toBeNull();
    expect(p.editor.marked.size).toBe(0);
    p.editor.toggleHistoryBranch(p.root);
    flushSync();
    p.openMenu(p.root);
    p.click(p.menuItem("Mark"));
    expect([...p.editor.marked]).toEqual([p.root]);
  });

  it("previews and applies from its two apply items", async () => {
    const ids: Record<string, string> = {};
    const p = await mountPanel({ build: build(ids) });
    p.openMenu(ids.S!);
    p.menuItem("Apply through final state").dispatchEvent(new PointerEvent("pointerenter"));
    expect(p.editor.historyPreviewRequest).toEqual({ ids: [ids.S], throughFinalState: true });
    const before = p.editor.history.nodes.size;
    p.click(p.menuItem("Apply through final state"));
    expect(p.menu()).toBeNull();
    // S and its line down to T are replayed: two new states.
    expect(p.editor.history.nodes.size).toBe(before + 2);
    expect(currentNode(p.editor.history).label).toBe("Apply: T");
  });

  it("stops tile previews while open, and closes with the preview on a scroll of the map", async () => {
    const p = await mountPanel({ build: branches(12) });
    const vp = p.viewport;
    await waitUntil(() => expect(vp.scrollLeft).toBeGreaterThan(0));
    p.openMenu(p.root);
    p.tile(p.root).dispatchEvent(new PointerEvent("pointerenter"));
    p.tile(p.root).dispatchEvent(new FocusEvent("focus"));
    expect(p.editor.historyPreviewRequest).toBeNull();
    p.menuItems()[0]!.dispatchEvent(new PointerEvent("pointerenter"));
    expect(p.editor.historyPreviewRequest).toEqual({ ids: [p.root], throughFinalState: false });
    vp.scrollLeft = 0;
    await waitUntil(() => expect(p.menu()).toBeNull());
    expect(p.editor.historyPreviewRequest).toBeNull();
  });

  it("stays inside the window near its bottom-right corner", async () => {
    const p = await mountPanel();
    p.openMenu(p.root, window.innerWidth - 2, window.innerHeight - 2);
    const box = p.menu()!.getBoundingClientRect();
    expect(Math.round(box.right)).toBe(window.innerWidth - 4);
    expect(Math.round(box.bottom)).toBe(window.innerHeight - 4);
  });

  it("closes on Escape without reaching the editor, and on a press outside it", async () => {
    const p = await mountPanel({ build: (e) => void add(e, "A") });
    const reached = windowKeys();
    p.openMenu(p.root);
    expect(document.activeElement).toBe(p.menu());
    p.editor.previewHistoryNodes([p.root]);
    p.key(p.menu()!, "Escape");
    expect(p.menu()).toBeNull();
    expect(p.editor.historyPreviewRequest).toBeNull();
    expect(reached).toEqual([]);

    p.openMenu(p.root);
    p.menu()!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    flushSync();
    expect(p.menu()).not.toBeNull();
    document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    flushSync();
    expect(p.menu()).toBeNull();
  });
});

describe("dialogs", () => {
  const text = (el: Element | null) => el!.textContent!.replace(/\s+/g, " ").trim();

  it("removes the current state after naming the parent that becomes current", async () => {
    let ids: string[] = [];
    const p = await mountPanel({ build: (e) => void (ids = chain(e, ["A", "B"])) });
    p.openMenu(ids[1]!);
    p.click(p.menuItem("Remove this state…"));
    expect(p.menu()).toBeNull();
    const dialog = p.q<HTMLDialogElement>(".remove-dialog")!;
    expect(dialog.open).toBe(true);
    expect(text(dialog.querySelector("h2"))).toBe("Remove this state?");
    const description = document.getElementById(dialog.getAttribute("aria-describedby")!)!;
    expect([...description.querySelectorAll("p")].map(text)).toEqual([
      "Permanently remove “B”. Later states will keep their contents and reconnect to its parent.",
      "The current state will return to “A”.",
      "This cannot be undone.",
    ]);
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)).toBe(dialog.querySelector("h2"));
    p.click(p.q(".confirm-remove")!);
    expect(p.q(".remove-dialog")).toBeNull();
    expect(p.editor.history.currentId).toBe(ids[0]);
    expect(p.editor.history.nodes.has(ids[1]!)).toBe(false);
  });

  it("forgets the mark anchor when its state is removed", async () => {
    let a = "";
    let b = "";
    const p = await mountPanel({
      build: (e, root) => {
        a = add(e, "A", root);
        b = add(e, "B");
        add(e, "C", root);
      },
    });
    p.click(p.tile(a));
    p.openMenu(a);
    p.click(p.menuItem("Remove this state…"));
    p.click(p.q(".confirm-remove")!);
    // Without an anchor a Shift+click is a plain click: it jumps and marks nothing.
    p.click(p.tile(b), { shiftKey: true });
    expect([p.editor.history.currentId, p.editor.marked.size]).toEqual([b, 0]);
  });

  it.each([
    [["A", "B", "C", "D", "E"], "Permanently remove “A” and all of its descendants (5 states)."],
    [["A"], "Permanently remove “A” and all of its descendants (1 state)."],
  ])("counts the states of a pruned branch", async (labels, first) => {
    let ids: string[] = [];
    const p = await mountPanel({
      build: (e, root) => {
        ids = chain(e, labels);
        add(e, "Other", root);
      },
    });
    p.openMenu(ids[0]!);
    p.click(p.menuItem("Prune this branch…"));
    const paragraphs = [...p.q(".remove-dialog")!.querySelectorAll("p")].map(text);
    expect(paragraphs).toEqual([first, "This cannot be undone."]);
    expect(text(p.q(".confirm-remove"))).toBe("Prune branch");
    p.click(p.q(".confirm-remove")!);
    expect(p.editor.history.nodes.size).toBe(2);
  });

  it("groups a run up to the chosen state", async () => {
    let ids: string[] = [];
    const p = await mountPanel({ build: (e) => void (ids = chain(e, ["A", "B", "C", "D"])) });
    p.openMenu(ids[0]!);
    p.click(p.menuItem("Group consecutive states…"));
    const dialog = p.q<HTMLDialogElement>(".collapse-dialog")!;
    expect(text(dialog.querySelector("h2"))).toBe("Group consecutive states");
    const select = dialog.querySelector("select")!;
    expect(text(dialog.querySelector(`label[for="${select.id}"]`))).toBe("States to group");
    expect([...select.options].map((o) => o.textContent)).toEqual(["2 states · B", "3 states · C", "4 states · D"]);
    expect(select.value).toBe(ids[3]);
    expect(text(p.q(".confirm-collapse"))).toBe("Collapse 4 states");

    select.value = ids[1]!;
    select.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    expect(text(p.q(".confirm-collapse"))).toBe("Collapse 2 states");
    expect(text(p.q(".final-path"))).toBe("A → B");
    p.click(p.q(".confirm-collapse")!);

    expect(p.q(".collapse-dialog")).toBeNull();
    expect(p.editor.history.nodes.get(ids[0]!)!.groupEndId).toBe(ids[1]);
    const t = p.toggle(ids[0]!)!;
    expect(t.querySelector(".hidden-count")!.textContent).toBe("2");
    expect(t.title).toBe("2 grouped states · Click to expand");
    expect(t.getAttribute("aria-label")).toBe("Expand group at A");
  });

  it("chooses a branch's final state, the automatic one or the start itself", async () => {
    let a = "";
    let deep = "";
    const p = await mountPanel({
      build: (e, root) => {
        a = add(e, "A", root);
        const [b] = chain(e, ["B", "B2"]);
        deep = chain(e, ["C", "C2"], a)[1]!;
        e.setHistoryFinalState(a, b!);
        e.jumpTo(root);
      },
    });
    p.openMenu(a);
    p.click(p.menuItem("Choose final state…"));
    const dialog = p.q<HTMLDialogElement>(".collapse-dialog")!;
    expect(text(dialog.querySelector("h2"))).toBe("Choose final state");
    const select = dialog.querySelector("select")!;
    expect(select.options[0]!.textContent).toBe("Automatic — deepest state (newest on ties)");
    expect([...select.options].slice(1).map((o) => o.textContent)).toEqual([
      "1. Step 1 · A",
      "2. Step 2 · C",
      "3. Step 3 · C2",
      "4. Step 2 · B",
      "5. Step 3 · B2",
    ]);
    expect(select.value).toBe(p.editor.history.nodes.get(a)!.finalStateId);
    await waitUntil(() => expect(dialog.querySelector<HTMLImageElement>(".final-preview")?.alt).toBe("Final state: B"));

    select.value = "";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    expect(text(p.q(".final-path"))).toBe("A → C → C2");
    expect(text(p.q(".confirm-collapse"))).toBe("Collapse branch");
    p.click(p.q(".confirm-collapse")!);
    expect(p.editor.history.nodes.get(a)!.finalStateId).toBeUndefined();
    expect(p.editor.collapsedHistory.has(a)).toBe(true);
    expect(text(p.tile(a).querySelector(".lbl"))).toBe("→ C2");
    expect(p.editor.historyPreviewId(a)).toBe(deep);

    p.openMenu(a);
    p.click(p.menuItem("Choose final state…"));
    const again = p.q(".collapse-dialog")!.querySelector("select")!;
    again.value = a;
    again.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    p.click(p.q(".confirm-collapse")!);
    expect(text(p.tile(a).querySelector(".lbl"))).toBe("→ A");
    expect(p.editor.historyApplyIds([a])).toEqual([a]);
  });

  it.each(["remove", "collapse"])("closes the %s dialog on Escape without any change", async (which) => {
    let ids: string[] = [];
    const p = await mountPanel({ build: (e) => void (ids = chain(e, ["A", "B"])) });
    p.editor.marked.add(ids[0]!);
    flushSync();
    const reached = windowKeys();
    const before = p.editor.history;
    p.openMenu(ids[0]!);
    p.click(p.menuItem(which === "remove" ? "Remove this state…" : "Choose final state…"));
    const dialog = p.q<HTMLDialogElement>(`.${which}-dialog`)!;
    expect(p.key(dialog.querySelector("button")!, "Escape").defaultPrevented).toBe(true);
    await waitUntil(() => expect(document.activeElement).toBe(p.viewport));
    expect(p.q(`.${which}-dialog`)).toBeNull();
    expect(p.editor.history).toBe(before);
    expect([...p.editor.marked]).toEqual([ids[0]]);
    expect(p.editor.collapsedHistory.size).toBe(0);
    expect(reached).toEqual([]);
  });
});
