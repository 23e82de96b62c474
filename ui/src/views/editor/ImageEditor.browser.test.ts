// The editor view mounted in Chromium over a fake backend: loading, the layout it shows, and the
// autosave and close rules as the user triggers them with keys and the window's close.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { userEvent } from "vitest/browser";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { AnnotationDoc, Shape } from "../../shared/editor/annotationModel";
import type { Settings } from "../../shared/types";
import { defaultSettings } from "../settings/defaultSettings";
import ImageEditor from "./ImageEditor.svelte";
import { waitUntil } from "../../shared/testing/waitUntil";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const ID = "20250101-120000-123";
const PNG_PATH = "/data/kelvo/captures/20250101-120000-123.png";

const rect = (id: string, x: number): Shape => ({
  id, kind: "rect", x, y: 10, w: 30, h: 20, color: "#FF3B30", width: 3, opacity: 1, hidden: false,
});
const storedDoc = (shapes: Shape[]): AnnotationDoc => ({
  version: 1,
  background: { path: PNG_PATH, width: 1, height: 1 },
  shapes,
  markerOrder: [],
});

const settings: Settings = { ...defaultSettings(), defaultColorIndex: 4, defaultWidth: 6 };

async function pngBlob(w: number, h: number): Promise<Blob> {
  const canvas = new OffscreenCanvas(w, h);
  const ctx = canvas.getContext("2d")!;
  ctx.fillStyle = "#2e8b57";
  ctx.fillRect(0, 0, w, h);
  return canvas.convertToBlob({ type: "image/png" });
}

const deliver = (event: string, payload: unknown = null) => globalThis.__KELVO__!.dispatch({ event, payload });
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flushSync();
};

function press(key: string, mods: KeyboardEventInit = {}, target: EventTarget = window): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods }));
  flushSync();
}

let mounted: { component: object; host: HTMLElement } | null = null;

async function open(options: { json?: string; loadError?: string; background?: () => Promise<Response> } = {}) {
  const fake = new FakeTransport()
    .reply("store_load", () =>
      options.loadError
        ? Promise.reject(options.loadError)
        : { id: ID, pngPath: PNG_PATH, json: options.json ?? JSON.stringify({ doc: storedDoc([rect("a", 10), rect("b", 60)]), history: null }) },
    )
    .reply("settings_get", () => settings)
    .reply("plugin:window|close", () => void deliver("kelvo://close-requested"));
  setTransport(fake);
  const blob = await pngBlob(160, 90);
  const fetchUrl = vi.fn<(url: string) => void>();
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
    fetchUrl(String(input));
    return options.background ? options.background() : new Response(blob);
  });
  const host = document.createElement("div");
  document.body.append(host);
  const component = mount(ImageEditor, { target: host, props: { id: ID } });
  mounted = { component, host };
  flushSync();
  const q = (selector: string) => host.querySelector<HTMLElement>(selector);
  return {
    fake,
    host,
    q,
    fetchUrl,
    writes: () => fake.argsOf("store_write_doc").map((a) => JSON.parse((a as { json: string }).json)),
    destroyed: () => fake.argsOf("plugin:window|destroy").length,
    shown: () => waitUntil(() => expect(q(".canvas-area")).not.toBeNull()),
  };
}

beforeEach(() => {
  // The framework logs failed close callbacks; the tests look at the window instead.
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
  vi.restoreAllMocks();
});

describe.skipIf(!inBrowser)("loading", () => {
  it("shows Loading… and then the editor on the capture, fetched through the asset protocol", async () => {
    const view = await open();
    expect(view.q(".loading")?.textContent).toBe("Loading…");
    expect(view.fake.argsOf("store_load")).toEqual([{ id: ID }]);
    expect(view.fake.calls.filter((c) => c.cmd === "settings_get")).toHaveLength(1);
    await view.shown();
    expect(view.fetchUrl).toHaveBeenCalledWith("asset://localhost/" + encodeURIComponent(PNG_PATH));
    expect(view.q(".loading")).toBeNull();
    // the toolbar follows the settings: the fifth swatch is the current colour
    const swatches = [...view.host.querySelectorAll(".bar .swatch")];
    expect(swatches.findIndex((s) => s.classList.contains("active"))).toBe(4);
    expect(view.q(".bar .num")?.textContent).toBe("6");
  });

  it.each([
    ["the store's error", { loadError: "No such file or directory (os error 2)" }, "No such file or directory (os error 2)"],
    ["a failed image fetch", { background: async () => new Response("", { status: 404 }) }, "Error: background fetch failed: 404"],
  ])("shows %s, keeps keys on the empty editor and never writes, not even on close", async (_case, options, text) => {
    const view = await open(options);
    await waitUntil(() => expect(view.q(".error")).not.toBeNull());
    expect(view.q(".error")!.textContent).toBe("Could not open capture: " + text);
    expect(view.q(".canvas-area")).toBeNull();
    press("r");
    press("Escape");
    await settle();
    deliver("kelvo://close-requested");
    await settle();
    expect(view.fake.argsOf("plugin:window|close")).toHaveLength(1);
    expect(view.fake.argsOf("store_write_doc")).toEqual([]);
  });
});

describe.skipIf(!inBrowser)("autosave", () => {
  it("writes once, 2 s after the last of ten quick changes", async () => {
    const view = await open();
    await view.shown();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    press("a", { ctrlKey: true });
    for (let i = 0; i < 10; i++) {
      press(i % 2 ? "]" : "ArrowRight");
      vi.advanceTimersByTime(1900);
      await settle();
    }
    expect(view.writes()).toEqual([]);
    vi.advanceTimersByTime(99);
    await settle();
    expect(view.writes()).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    const [written, ...more] = view.writes();
    expect(more).toEqual([]);
    expect(written.doc.background).toMatchObject({ width: 160, height: 90 });
    expect(written.doc.shapes.map((s: Shape) => (s as { x: number }).x)).toEqual([15, 65]);
    expect(written.doc.shapes.every((s: Shape) => s.width === 11)).toBe(true);
  });

  it("a close 1 s after a change writes at once and cancels the pending write", async () => {
    const view = await open();
    await view.shown();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    press("a", { ctrlKey: true });
    press("Delete");
    vi.advanceTimersByTime(1000);
    deliver("kelvo://close-requested");
    await settle();
    expect(view.writes()).toHaveLength(1);
    expect(view.writes()[0].doc.shapes).toEqual([]);
    expect(view.destroyed()).toBe(1);
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(view.writes()).toHaveLength(1);
  });

  it("a failed write keeps the edits, says so, and is written again", async () => {
    const view = await open();
    await view.shown();
    let failures = 1;
    view.fake.reply("store_write_doc", () => (failures-- > 0 ? Promise.reject("Read-only file system (os error 30)") : null));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    press("a", { ctrlKey: true });
    press("Delete");
    // Nothing is selected or open any more, so Escape asks to close.
    press("Escape");
    await settle();
    expect(view.destroyed()).toBe(0);
    expect(view.q(".toast")?.textContent).toBe(
      "Saving the edits failed: Read-only file system (os error 30). Close again to discard them.",
    );
    vi.advanceTimersByTime(2000);
    await settle();
    expect(view.writes()).toHaveLength(2);
    expect(view.writes()[1].doc.shapes).toEqual([]);
    // Written now, so the next close goes at once without another write.
    press("Escape");
    await settle();
    expect(view.destroyed()).toBe(1);
    expect(view.writes()).toHaveLength(2);
  });
});

describe.skipIf(!inBrowser)("the view", () => {
  it("copies once for two quick Enters and closes", async () => {
    const view = await open();
    await view.shown();
    let answer: (() => void) | null = null;
    view.fake.reply("copy_image", () => new Promise((resolve) => (answer = () => resolve({ encoding: "png", bytes: 1, width: 160, height: 90, resized: false }))));
    press("Enter");
    press("Enter");
    await waitUntil(() => expect(answer).not.toBeNull());
    answer!();
    await settle();
    const copies = view.fake.argsOf("copy_image");
    expect(copies).toHaveLength(1);
    // a PNG of the capture's size
    const bitmap = await createImageBitmap(new Blob([copies[0] as Uint8Array<ArrayBuffer>]));
    expect([bitmap.width, bitmap.height]).toEqual([160, 90]);
    await waitUntil(() => expect(view.destroyed()).toBe(1));
  });

  it("shows the panels, the sheet, the popover and toasts where the layout puts them", async () => {
    const view = await open();
    await view.shown();
    press("h");
    press("o");
    press("F1");
    const workspace = view.q(".workspace")!;
    expect(workspace.querySelector(".canvas-area + *")).not.toBeNull();
    expect(view.q(".editor > .workspace + aside")).not.toBeNull();
    expect(view.q(".scrim")).not.toBeNull();
    press("Escape");
    expect(view.q(".scrim")).toBeNull();

    await userEvent.click(view.q(".canvas-area .host")!, { button: "right", position: { x: 20, y: 30 } });
    flushSync();
    await waitUntil(() => expect(view.q("[aria-label='Quick settings']")).not.toBeNull());
    press("Escape");
    expect(view.q("[aria-label='Quick settings']")).toBeNull();

    view.fake.reply("copy_image", () => ({ encoding: "png", bytes: 1, width: 160, height: 90, resized: false }));
    press("c", { ctrlKey: true, shiftKey: true });
    await waitUntil(() => expect(view.q(".toast")?.textContent).toBe("Copied"));
    const toast = getComputedStyle(view.q(".toast")!);
    expect([toast.position, toast.top, toast.zIndex]).toEqual(["fixed", "14px", "40"]);
  });

  it("commits a text being typed on a press outside the text controls only", async () => {
    const view = await open();
    await view.shown();
    press("t");
    const bar = view.q("[data-keep-text-edit]")!;
    expect(bar).not.toBeNull();
    const canvas = view.q(".canvas-area .host")!;
    await userEvent.click(canvas, { position: { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 } });
    flushSync();
    const field = await waitUntil(() => {
      const f = view.q("textarea[data-text-edit]") as HTMLTextAreaElement | null;
      expect(f).not.toBeNull();
      return f!;
    });
    field.value = "note";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    bar.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    flushSync();
    expect(view.q("textarea[data-text-edit]")).not.toBeNull();
    view.q(".bar")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    flushSync();
    expect(view.q("textarea[data-text-edit]")).toBeNull();
    // the typed text is a shape now: the objects panel lists it
    press("o");
    expect(view.q("aside")!.textContent).toContain("note");
  });
});
