// The editor canvas mounted in Chromium over a real EditorState: fit, wheel, pointer gestures and drawing.
import { flushSync, mount, unmount } from "svelte";
import { SvelteMap } from "svelte/reactivity";
import { afterEach, describe, expect, it, vi } from "vitest";
import { insertShape, newDocument, type AnnotationDoc, type BoxShape, type Shape } from "./annotationModel";
import EditorCanvas from "./EditorCanvas.svelte";
import { EditorState, estimateTextSize } from "./editorState.svelte";
import { waitUntil } from "../testing/waitUntil";

const base = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const TEXT: Shape = {
  ...base,
  id: "txt1",
  kind: "text",
  x: 100,
  y: 100,
  text: "Hello",
  fontSize: 20,
  fontFamily: "Arial",
  bold: false,
  italic: false,
  underline: false,
};

function docOf(...shapes: Shape[]): AnnotationDoc {
  return shapes.reduce((d, s) => insertShape(d, s), newDocument({ path: "", width: 400, height: 300 }));
}

interface Mounted {
  editor: EditorState;
  area: HTMLDivElement;
  host: HTMLElement;
  popovers: [number, number][];
  /** Client coordinates of an image point at the current zoom and pan. */
  client(x: number, y: number): { clientX: number; clientY: number };
}

let cleanups: (() => void)[] = [];

afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  vi.useRealTimers();
});

async function mountCanvas(opts: {
  area?: [number, number];
  bitmap?: [number, number];
  image?: [number, number];
  doc?: AnnotationDoc;
  fill?: [number, number, number];
  /** The picture's colour at each pixel, in place of the one fill. */
  paint?: (x: number, y: number) => [number, number, number];
  /** Further props; getters stay getters, so a reactive value behind one keeps changing the prop. */
  props?: object;
}): Promise<Mounted> {
  const [aw, ah] = opts.area ?? [1200, 800];
  const area = document.createElement("div");
  area.style.cssText = `position: fixed; left: 10px; top: 20px; width: ${aw}px; height: ${ah}px;`;
  document.body.append(area);
  const [bw, bh] = opts.bitmap ?? [40, 30];
  const [r, g, b] = opts.fill ?? [255, 255, 255];
  const data = new Uint8ClampedArray(bw * bh * 4);
  for (let i = 0; i < data.length; i += 4) {
    const p = i / 4;
    data.set([...(opts.paint?.(p % bw, Math.floor(p / bw)) ?? [r, g, b]), 255], i);
  }
  const pixels = new ImageData(data, bw, bh);
  const bitmap = await createImageBitmap(pixels);
  const editor = new EditorState("cap1");
  if (opts.doc) editor.load(opts.doc, null);
  const popovers: [number, number][] = [];
  const props = {
    editor,
    bitmap,
    pixels,
    ...(opts.image ? { imageWidth: opts.image[0], imageHeight: opts.image[1] } : {}),
    onPopover: (x: number, y: number) => popovers.push([x, y]),
  };
  Object.defineProperties(props, Object.getOwnPropertyDescriptors(opts.props ?? {}));
  const component = mount(EditorCanvas, { target: area, props });
  cleanups.push(() => {
    unmount(component);
    area.remove();
  });
  await waitUntil(() => expect(editor.zoomRequest).toBeNull());
  const host = area.querySelector<HTMLElement>(".host")!;
  return {
    editor,
    area,
    host,
    popovers,
    client(x, y) {
      const rect = host.getBoundingClientRect();
      return { clientX: rect.left + editor.pan.x + x * editor.zoom, clientY: rect.top + editor.pan.y + y * editor.zoom };
    },
  };
}

function pointer(
  target: HTMLElement,
  type: "pointerdown" | "pointermove" | "pointerup",
  at: { clientX: number; clientY: number },
  init: PointerEventInit = {},
): void {
  const pressed = type === "pointerup" ? 0 : init.button === 1 ? 4 : 1;
  target.dispatchEvent(
    new PointerEvent(type, {
      bubbles: true,
      cancelable: true,
      pointerId: 1,
      pointerType: "mouse",
      button: type === "pointermove" ? -1 : 0,
      buttons: pressed,
      ...at,
      ...init,
    }),
  );
  flushSync();
}

function wheel(target: HTMLElement, at: { clientX: number; clientY: number }, init: WheelEventInit): WheelEvent {
  const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, ...at, ...init });
  target.dispatchEvent(e);
  flushSync();
  return e;
}

function spaceKey(type: "keydown" | "keyup"): KeyboardEvent {
  const e = new KeyboardEvent(type, { code: "Space", key: " ", bubbles: true, cancelable: true });
  window.dispatchEvent(e);
  flushSync();
  return e;
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

/** Pixels of the content (0) or overlay (1) canvas over a box in image pixels; one canvas pixel by default. */
function canvasPixels(m: Mounted, layer: 0 | 1, x: number, y: number, w = 0, h = 0): number[][] {
  const content = m.host.querySelectorAll("canvas")[layer]!;
  const rect = m.host.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const p = m.client(x, y);
  const sx = Math.floor((p.clientX - rect.left) * dpr);
  const sy = Math.floor((p.clientY - rect.top) * dpr);
  const sw = Math.max(1, Math.round(w * m.editor.zoom * dpr));
  const sh = Math.max(1, Math.round(h * m.editor.zoom * dpr));
  const data = content.getContext("2d")!.getImageData(sx, sy, sw, sh).data;
  const out: number[][] = [];
  for (let i = 0; i < data.length; i += 4) out.push([...data.slice(i, i + 4)]);
  return out;
}

const contentPixels = (m: Mounted, x: number, y: number, w = 0, h = 0) => canvasPixels(m, 0, x, y, w, h);
const overlayPixels = (m: Mounted, x: number, y: number, w = 0, h = 0) => canvasPixels(m, 1, x, y, w, h);
const BLUE = [0, 0, 255, 255];
/** The editing aids' blue, at any alpha. */
const isAid = (px: number[]) => px[0]! < 40 && px[1]! > 90 && px[1]! < 150 && px[2]! > 200 && px[3]! > 100;

describe("zoom requests", () => {
  it.each([
    { name: "large picture", image: [4000, 3000], zoom: 688 / 3000, pan: [(1200 - 4000 * (688 / 3000)) / 2, 24] },
    { name: "small picture is not enlarged", image: [200, 100], zoom: 1, pan: [500, 318] },
    { name: "very wide picture stops at the minimum", image: [100000, 10], zoom: 0.05, pan: [(1200 - 5000) / 2, (736 - 0.5) / 2] },
  ])("fit: $name", async ({ image, zoom, pan }) => {
    const m = await mountCanvas({ image: image as [number, number] });
    expect(m.editor.zoom).toBeCloseTo(zoom, 10);
    expect(m.editor.pan.x).toBeCloseTo(pan[0]!, 6);
    expect(m.editor.pan.y).toBeCloseTo(pan[1]!, 6);
  });

  it("takes the picture size from the bitmap when none is given", async () => {
    const m = await mountCanvas({ bitmap: [200, 100] });
    expect([m.editor.zoom, m.editor.pan]).toEqual([1, { x: 500, y: 318 }]);
  });

  it('serves "100" at zoom 1, centred even when the picture is larger than the area', async () => {
    const m = await mountCanvas({ image: [4000, 3000] });
    m.editor.zoomRequest = "100";
    flushSync();
    expect(m.editor.zoomRequest).toBeNull();
    expect([m.editor.zoom, m.editor.pan]).toEqual([1, { x: -1400, y: -1132 }]);
  });

  it("installs real text metrics and the image-to-client conversion into the editor", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    m.editor.zoom = 2;
    m.editor.pan = { x: 30, y: -4 };
    expect(m.editor.toClient(10, 20)).toEqual({ x: 10 + 30 + 20, y: 20 - 4 + 40 });
    expect(m.editor.measure("iiii", 20, false, false, "Arial").w).not.toBe(estimateTextSize("iiii", 20).w);
    expect(m.editor.measure("iiii", 20, false, false, "Arial").h).toBe(25);
  });

  it("keeps zoom and pan when the area is resized, and fits to the new size on the next request", async () => {
    const m = await mountCanvas({ image: [4000, 3000] });
    const before = { zoom: m.editor.zoom, pan: m.editor.pan };
    m.area.style.width = "600px";
    m.area.style.height = "500px";
    await nextFrame();
    await nextFrame();
    expect({ zoom: m.editor.zoom, pan: m.editor.pan }).toEqual(before);

    m.editor.zoomRequest = "fit";
    flushSync();
    const zoom = 388 / 3000;
    expect(m.editor.zoom).toBeCloseTo(zoom, 10);
    expect(m.editor.pan.x).toBeCloseTo((600 - 4000 * zoom) / 2, 6);
    expect(m.editor.pan.y).toBeCloseTo(24, 6);
  });
});

/** Makes the page's device-pixel ratio `dpr` for the rest of the case, as a HiDPI screen gives it. */
function screenScale(dpr: number): void {
  Object.defineProperty(window, "devicePixelRatio", { configurable: true, get: () => dpr });
  cleanups.push(() => delete (window as { devicePixelRatio?: number }).devicePixelRatio);
}

/** A picture whose every pixel differs from its neighbours', so any resampling shows. */
const pattern = (x: number, y: number): [number, number, number] => [(x * 37) % 256, (y * 53) % 256, (x + y) % 2 ? 255 : 0];

describe("at a device-pixel ratio of 2", () => {
  it("fits a picture smaller than the area at one image pixel per screen pixel, drawn exactly", async () => {
    screenScale(2);
    const m = await mountCanvas({ area: [600, 400], bitmap: [41, 31], paint: pattern });
    expect(m.editor.zoom).toBe(0.5);
    await nextFrame();
    const canvas = m.host.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([1200, 800]);
    // The picture's corner on a whole screen pixel, half a pixel from the exact middle at most.
    const left = Math.round(m.editor.pan.x * 2);
    const top = Math.round(m.editor.pan.y * 2);
    expect(Math.abs(left - (1200 - 41) / 2)).toBeLessThanOrEqual(0.5);
    expect(Math.abs(top - (800 - 128 - 31) / 2)).toBeLessThanOrEqual(0.5);
    const shown = canvas.getContext("2d")!.getImageData(left - 1, top - 1, 43, 33).data;
    const at = (x: number, y: number) => [...shown.slice(((y + 1) * 43 + x + 1) * 4, ((y + 1) * 43 + x + 2) * 4)];
    for (let y = 0; y < 31; y++)
      for (let x = 0; x < 41; x++) expect(at(x, y), `${x},${y}`).toEqual([...pattern(x, y), 255]);
    for (const [x, y] of [[-1, 0], [41, 30], [0, -1], [40, 31]]) expect(at(x!, y!)[3], `${x},${y}`).toBe(0);
  });

  it('serves "100" at one image pixel per screen pixel and draws a zoom of 2 unsmoothed', async () => {
    screenScale(2);
    const m = await mountCanvas({ area: [600, 400], bitmap: [41, 31], paint: pattern });
    m.editor.zoomRequest = "100";
    flushSync();
    expect(m.editor.zoom).toBe(0.5);
    m.editor.zoom = 1;
    m.editor.pan = { x: 10.3, y: 20.2 };
    flushSync();
    await nextFrame();
    const shown = m.host.querySelector("canvas")!.getContext("2d")!.getImageData(21, 40, 82, 62).data;
    // Each image pixel a square of 2 x 2 screen pixels of its own colour.
    for (let y = 0; y < 62; y++)
      for (let x = 0; x < 82; x++)
        expect([...shown.slice((y * 82 + x) * 4, (y * 82 + x + 1) * 4)], `${x},${y}`).toEqual([
          ...pattern(x >> 1, y >> 1),
          255,
        ]);
  });

  it("keeps Ctrl+wheel zoom within 5 % and 800 % of the screen's pixels", async () => {
    screenScale(2);
    const m = await mountCanvas({ bitmap: [400, 300] });
    m.editor.zoom = 4;
    wheel(m.host, m.client(10, 10), { deltaY: -1, ctrlKey: true });
    expect(m.editor.zoom).toBe(4);
    m.editor.zoom = 0.025;
    wheel(m.host, m.client(10, 10), { deltaY: 1, ctrlKey: true });
    expect(m.editor.zoom).toBe(0.025);
  });
});

describe("a window still being sized", () => {
  // The window opens at 720 x 480 and is then given 848 x 740 for an 800 x 600 picture.
  it.each([
    { moved: false, zoom: 1, pan: { x: 24, y: 38 } },
    { moved: true, zoom: 0.3, pan: { x: 5, y: 6 } },
  ])("fits again once it has its size unless the view was moved before (moved: $moved)", async ({ moved, zoom, pan }) => {
    let placed = false;
    const m = await mountCanvas({ area: [720, 480], bitmap: [800, 600], props: { placed: () => placed } });
    expect(m.editor.zoom).toBeCloseTo(368 / 600, 12);
    if (moved) {
      m.editor.zoom = 0.3;
      m.editor.pan = { x: 5, y: 6 };
    }
    placed = true;
    m.area.style.width = "848px";
    m.area.style.height = "740px";
    await waitUntil(() => expect(m.host.clientWidth).toBe(848));
    await nextFrame();
    expect(m.editor.zoom).toBeCloseTo(zoom, 12);
    expect(m.editor.pan).toEqual(pan);

    // Placed, it is the user's: a later resize moves nothing.
    m.area.style.width = "1000px";
    await nextFrame();
    await nextFrame();
    expect(m.editor.zoom).toBeCloseTo(zoom, 12);
    expect(m.editor.pan).toEqual(pan);
  });
});

describe("wheel", () => {
  it.each([
    { from: 1, deltaY: -100, to: 1.1 },
    { from: 1, deltaY: 100, to: 1 / 1.1 },
    { from: 1, deltaY: 0, to: 1 / 1.1 },
    { from: 8, deltaY: -1, to: 8 },
    { from: 0.05, deltaY: 3, to: 0.05 },
  ])("Ctrl zooms from $from by delta $deltaY to $to, keeping the point under the pointer", async ({ from, deltaY, to }) => {
    const m = await mountCanvas({ image: [400, 300] });
    m.editor.zoom = from;
    m.editor.pan = { x: 37, y: -12 };
    const at = m.client(123, 45);
    const e = wheel(m.host, at, { deltaY, ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(m.editor.zoom).toBeCloseTo(to, 12);
    const after = m.client(123, 45);
    expect(after.clientX).toBeCloseTo(at.clientX, 9);
    expect(after.clientY).toBeCloseTo(at.clientY, 9);
    expect(m.editor.history.nodes.size).toBe(1);
  });

  it("turns stroke width without modifiers and font size with Shift, one step per event", async () => {
    const m = await mountCanvas({});
    const at = m.client(5, 5);
    wheel(m.host, at, { deltaY: -500 });
    expect(m.editor.width).toBe(4);
    wheel(m.host, at, { deltaY: 2 });
    wheel(m.host, at, { deltaY: 2 });
    expect(m.editor.width).toBe(2);
    wheel(m.host, at, { deltaY: -1, shiftKey: true });
    expect(m.editor.fontSize).toBe(22);
    wheel(m.host, at, { deltaY: 0, shiftKey: true });
    expect(m.editor.fontSize).toBe(20);
    // The web view delivers Shift+wheel as a horizontal turn: away from the user is leftwards.
    wheel(m.host, at, { deltaX: -3, shiftKey: true });
    expect(m.editor.fontSize).toBe(22);
    wheel(m.host, at, { deltaX: 3, shiftKey: true });
    expect(m.editor.fontSize).toBe(20);
    expect([m.editor.zoom, m.editor.history.nodes.size]).toEqual([1, 1]);
  });
});

describe("pointer gestures", () => {
  it("draws a rectangle as one history state, with the draft only on the overlay until release", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    m.editor.setTool("rect");
    m.editor.zoom = 2;
    m.editor.pan = { x: 13.5, y: -7 };
    const states = m.editor.history.nodes.size;
    pointer(m.host, "pointerdown", m.client(50, 40));
    pointer(m.host, "pointermove", m.client(80, 60));
    pointer(m.host, "pointermove", m.client(110, 90));
    expect(m.editor.draft).toMatchObject({ kind: "rect", x: 50, y: 40 });
    expect(m.editor.doc.shapes).toHaveLength(0);
    pointer(m.host, "pointerup", m.client(110, 90));

    expect(m.editor.history.nodes.size).toBe(states + 1);
    expect(m.editor.history.nodes.get(m.editor.history.currentId)!.label).toBe("Add Rectangle");
    expect(m.editor.draft).toBeNull();
    const [shape] = m.editor.doc.shapes;
    expect(shape).toMatchObject({ kind: "rect", radius: 0 });
    const box = shape as BoxShape;
    expect([box.x, box.y, box.w, box.h].map((v) => Math.round(v * 1000) / 1000)).toEqual([50, 40, 60, 50]);
  });

  it("pans with the middle button and gives the tool nothing", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    m.editor.setTool("rect");
    const start = m.editor.pan;
    const from = m.client(10, 10);
    pointer(m.host, "pointerdown", from, { button: 1 });
    expect(m.host.style.cursor).toBe("grab");
    pointer(m.host, "pointermove", { clientX: from.clientX + 30, clientY: from.clientY - 700 }, { buttons: 4 });
    pointer(m.host, "pointerup", { clientX: from.clientX + 30, clientY: from.clientY - 700 }, { button: 1 });
    expect(m.editor.pan).toEqual({ x: start.x + 30, y: start.y - 700 });
    expect([m.editor.draft, m.editor.history.nodes.size]).toEqual([null, 1]);
    expect(m.host.style.cursor).toBe("crosshair");
  });

  it("pans with Space held only while no text is edited and Space panning is on", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    expect(spaceKey("keydown").defaultPrevented).toBe(true);
    const from = m.client(10, 10);
    const start = m.editor.pan;
    pointer(m.host, "pointerdown", from);
    pointer(m.host, "pointermove", { clientX: from.clientX + 5, clientY: from.clientY + 6 });
    pointer(m.host, "pointerup", { clientX: from.clientX + 5, clientY: from.clientY + 6 });
    spaceKey("keyup");
    expect(m.editor.pan).toEqual({ x: start.x + 5, y: start.y + 6 });
    expect(m.editor.marquee).toBeNull();

    m.editor.beginTextEdit(null, { x: 1, y: 1 });
    expect(spaceKey("keydown").defaultPrevented).toBe(false);
    expect(m.host.style.cursor).toBe("default");
  });

  it("leaves Space alone with Space panning off, so a primary press still goes to the tool", async () => {
    const m = await mountCanvas({ image: [400, 300], props: { spacePan: false } });
    m.editor.setTool("rect");
    const start = m.editor.pan;
    expect(spaceKey("keydown").defaultPrevented).toBe(false);
    expect(m.host.style.cursor).toBe("crosshair");
    pointer(m.host, "pointerdown", m.client(10, 10));
    pointer(m.host, "pointermove", m.client(60, 50));
    expect(m.editor.draft).toMatchObject({ kind: "rect", x: 10, y: 10 });
    pointer(m.host, "pointerup", m.client(60, 50));
    spaceKey("keyup");
    expect(m.editor.pan).toEqual(start);
    expect(m.editor.doc.shapes.map((s) => s.kind)).toEqual(["rect"]);
  });

  it("commits an open text edit on a right press and opens the popover at the pointer", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    m.editor.beginTextEdit(null, { x: 20, y: 20 });
    m.editor.textEdit = { ...m.editor.textEdit!, shape: { ...m.editor.textEdit!.shape, text: "note" } };
    const at = m.client(60, 60);
    pointer(m.host, "pointerdown", at, { button: 2, buttons: 2 });
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, ...at });
    m.host.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    expect(m.editor.textEdit).toBeNull();
    expect(m.editor.history.nodes.get(m.editor.history.currentId)!.label).toBe("Add text");
    expect(m.popovers).toEqual([[at.clientX, at.clientY]]);
  });
});

describe("double press on a text", () => {
  function doublePress(m: Mounted, x: number, y: number): void {
    const at = m.client(x, y);
    pointer(m.host, "pointerdown", at);
    pointer(m.host, "pointerup", at);
    const near = { clientX: at.clientX + 3, clientY: at.clientY - 3 };
    pointer(m.host, "pointerdown", near);
    pointer(m.host, "pointerup", near);
    m.host.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, ...near }));
    flushSync();
  }

  it.each(["rect", "select", "pen"] as const)("opens the text with the %s tool and commits nothing", async (tool) => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    m.editor.setTool(tool);
    doublePress(m, 110, 108);
    expect(m.editor.textEdit?.id).toBe("txt1");
    expect([m.editor.draft, m.editor.marquee]).toEqual([null, null]);
    expect(m.editor.history.nodes.size).toBe(1);
  });

  it("ignores the double-click event that follows, so typing since the second press is kept", async () => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    m.editor.setTool("rect");
    const at = m.client(110, 108);
    pointer(m.host, "pointerdown", at);
    pointer(m.host, "pointerup", at);
    pointer(m.host, "pointerdown", at);
    pointer(m.host, "pointerup", at);
    const edit = m.editor.textEdit!;
    m.editor.textEdit = { ...edit, shape: { ...edit.shape, text: "Hello!" } };
    m.host.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, ...at }));
    flushSync();
    expect(m.editor.textEdit?.shape.text).toBe("Hello!");
    expect(m.editor.history.nodes.size).toBe(1);
  });

  it("is no double press when the presses are too slow or too far apart", async () => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    m.editor.setTool("rect");
    vi.useFakeTimers({ toFake: ["Date"] });
    const at = m.client(110, 108);
    pointer(m.host, "pointerdown", at);
    pointer(m.host, "pointerup", at);
    vi.advanceTimersByTime(400);
    pointer(m.host, "pointerdown", at);
    pointer(m.host, "pointerup", at);
    expect(m.editor.textEdit).toBeNull();
    pointer(m.host, "pointerdown", { clientX: at.clientX + 4, clientY: at.clientY });
    pointer(m.host, "pointerup", { clientX: at.clientX + 4, clientY: at.clientY });
    expect(m.editor.textEdit).toBeNull();
  });

  it("opens a text from the double-click event alone with a tool that has no double click", async () => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    m.editor.setTool("pen");
    m.host.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, ...m.client(110, 108) }));
    expect(m.editor.textEdit?.id).toBe("txt1");
  });
});

describe("drawing", () => {
  it("shows the picture at zoom and pan, with the edited text left to the edit box", async () => {
    const m = await mountCanvas({ bitmap: [100, 80], fill: [0, 0, 255], doc: docOf({ ...TEXT, x: 20, y: 20, text: "MMMM" }) });
    await nextFrame();
    expect(contentPixels(m, 5, 5)).toEqual([BLUE]);
    // Outside the picture the canvas stays transparent over the checkerboard.
    expect(contentPixels(m, -20, 5)[0]![3]).toBe(0);
    const textBox = () => contentPixels(m, 20, 20, 40, 25);
    expect(textBox().some((px) => px.join() !== BLUE.join())).toBe(true);

    m.editor.beginTextEdit("txt1");
    flushSync();
    await nextFrame();
    expect(textBox().every((px) => px.join() === BLUE.join())).toBe(true);
  });

  it("shows the apply-preview badge and draws no editing aids under it", async () => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    m.editor.selection.add("txt1");
    m.editor.previewHistoryNodes([m.editor.history.currentId]);
    flushSync();
    await nextFrame();
    const badge = m.host.querySelector(".history-preview");
    expect(badge?.getAttribute("role")).toBe("status");
    expect(badge?.textContent).toBe("Apply preview · No changes");
    const overlay = m.host.querySelectorAll("canvas")[1]!;
    const data = overlay.getContext("2d")!.getImageData(0, 0, overlay.width, overlay.height).data;
    expect(data.some((v) => v !== 0)).toBe(false);

    m.host.dispatchEvent(new PointerEvent("pointerenter"));
    flushSync();
    expect(m.host.querySelector(".history-preview")).toBeNull();
  });

  it("leaves the overlay hidden and untouched while it has nothing to show", async () => {
    const m = await mountCanvas({ image: [400, 300], doc: docOf(TEXT) });
    await nextFrame();
    const overlay = m.host.querySelectorAll("canvas")[1]!;
    const drawn = () => overlay.getContext("2d")!.getImageData(0, 0, overlay.width, overlay.height).data.some((v) => v !== 0);
    const clear = vi.spyOn(overlay.getContext("2d")!, "clearRect");
    m.editor.pan = { x: 3, y: 3 };
    flushSync();
    await nextFrame();
    expect([overlay.style.visibility, clear.mock.calls.length]).toEqual(["hidden", 0]);
    m.editor.selection.add("txt1");
    flushSync();
    await nextFrame();
    expect([overlay.style.visibility, drawn()]).toEqual(["", true]);
    m.editor.selection.clear();
    flushSync();
    await nextFrame();
    expect([overlay.style.visibility, drawn()]).toEqual(["hidden", false]);
    clear.mockRestore();
  });

  it("draws at most once per animation frame however many changes arrive", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    await nextFrame();
    const drawImage = vi.spyOn(CanvasRenderingContext2D.prototype, "drawImage");
    for (let i = 1; i <= 5; i++) {
      m.editor.pan = { x: i, y: i };
      flushSync();
    }
    m.editor.draft = { ...TEXT, id: "d" };
    flushSync();
    await nextFrame();
    expect(drawImage).toHaveBeenCalledTimes(1);
    drawImage.mockRestore();
  });

  it("moves a dragged shape to the overlay and outlines the selection with handles at screen size", async () => {
    const box: Shape = { ...base, id: "box", kind: "rect", x: 50, y: 50, w: 40, h: 30, radius: 0 };
    const m = await mountCanvas({ bitmap: [200, 150], fill: [0, 0, 255], doc: docOf(box) });
    m.editor.zoom = 2;
    m.editor.selection.add("box");
    flushSync();
    await nextFrame();
    // At zoom 2 one screen pixel is half an image pixel. Handle squares are 8 screen pixels wide and
    // white inside; the dashed outline runs 3 screen pixels outside the box.
    const white = (px: number[]) => px.join() === "255,255,255,255";
    expect(overlayPixels(m, 49, 49, 2, 2).every(white)).toBe(true);
    expect(overlayPixels(m, 50 + 3 / 2, 49, 1, 2).some(isAid)).toBe(true);
    expect(overlayPixels(m, 56, 50 - 4 / 2, 10, 1).some(isAid)).toBe(true);
    expect(overlayPixels(m, 56, 50 - 8 / 2, 10, 1).some((px) => px[3] !== 0)).toBe(false);

    const red = (px: number[]) => px[0]! > 200 && px[2]! < 100;
    expect(contentPixels(m, 60, 49, 1, 2).some(red)).toBe(true);
    pointer(m.host, "pointerdown", m.client(60, 50));
    pointer(m.host, "pointermove", m.client(60, 100));
    await nextFrame();
    expect(contentPixels(m, 60, 49, 1, 2).some(red)).toBe(false);
    expect(overlayPixels(m, 60, 99, 1, 2).some(red)).toBe(true);
    pointer(m.host, "pointerup", m.client(60, 100));
    await nextFrame();
    expect(contentPixels(m, 60, 99, 1, 2).some(red)).toBe(true);
  });

  it("lets the host decorate in image pixels and redraws on every new frame key", async () => {
    const frame = new SvelteMap([["key", 1]]);
    let decorated = 0;
    const m = await mountCanvas({
      bitmap: [100, 80],
      fill: [0, 0, 255],
      props: {
        decorate: (ctx: CanvasRenderingContext2D) => {
          decorated++;
          ctx.fillStyle = "#00ff00";
          ctx.fillRect(10, 10, 5, 5);
        },
        get frameKey() {
          return frame.get("key");
        },
      },
    });
    m.editor.zoom = 2;
    m.editor.pan = { x: 7, y: 9 };
    flushSync();
    await nextFrame();
    expect(contentPixels(m, 12, 12)).toEqual([[0, 255, 0, 255]]);
    expect(contentPixels(m, 16, 12)).toEqual([BLUE]);

    const drawn = decorated;
    frame.set("key", 2);
    flushSync();
    await nextFrame();
    expect(decorated).toBe(drawn + 1);
  });

  it("draws in every frame in which a host's own animation-frame callback changes the frame key", async () => {
    const frame = new SvelteMap([["key", 0]]);
    const drawn: number[] = [];
    await mountCanvas({
      props: {
        decorate: () => drawn.push(frame.get("key")!),
        get frameKey() {
          return frame.get("key");
        },
      },
    });
    await nextFrame();
    drawn.length = 0;
    // As playback does: each frame's callback moves the key on and asks for the next frame.
    const ticks = 30;
    await new Promise<void>((done) => {
      const tick = () => {
        frame.set("key", frame.get("key")! + 1);
        if (frame.get("key")! < ticks) requestAnimationFrame(tick);
        else done();
      };
      requestAnimationFrame(tick);
    });
    await nextFrame();
    expect(new Set(drawn).size).toBeGreaterThanOrEqual(ticks - 2);
    expect(drawn.at(-1)).toBe(ticks);
  });

  it("shows the width ring at the pointer until its deadline", async () => {
    const m = await mountCanvas({ image: [400, 300] });
    pointer(m.host, "pointermove", m.client(100, 100), { buttons: 0 });
    m.editor.width = 16;
    m.editor.widthPreviewUntil = Date.now() + 60_000;
    flushSync();
    await nextFrame();
    expect(overlayPixels(m, 107.5, 99.5).some(isAid)).toBe(true);
    m.editor.widthPreviewUntil = 0;
    flushSync();
    await nextFrame();
    expect(overlayPixels(m, 107.5, 99.5).some(isAid)).toBe(false);
  });
});
