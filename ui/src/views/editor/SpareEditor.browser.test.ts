// The spare editor's page mounted in Chromium over a fake backend: nothing until the native side
// opens a capture in it, then that capture's editor on what was handed over.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import { waitUntil } from "../../shared/testing/waitUntil";
import type { Settings } from "../../shared/types";
import { defaultSettings } from "../settings/defaultSettings";
import SpareEditor from "./SpareEditor.svelte";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const ID = "20250101-120000-123";
const PNG_PATH = "/data/kelvo/captures/20250101-120000-123.png";
const settings: Settings = { ...defaultSettings(), defaultColorIndex: 4, defaultWidth: 6 };
const json = JSON.stringify({
  doc: { version: 1, background: { path: PNG_PATH, width: 1, height: 1 }, shapes: [], markerOrder: [] },
  history: null,
});

const deliver = (event: string, payload: unknown = null) => globalThis.__KELVO__!.dispatch({ event, payload });

let mounted: { component: object; host: HTMLElement } | null = null;
afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
  vi.restoreAllMocks();
});

// The page mounted and listening for its open, as the native side waits for before it sends one.
async function mountSpare(fake: FakeTransport): Promise<HTMLElement> {
  setTransport(fake);
  const host = document.createElement("div");
  document.body.append(host);
  mounted = { component: mount(SpareEditor, { target: host, props: {} }), host };
  flushSync();
  await waitUntil(() =>
    expect(fake.argsOf("plugin:event|listen")).toContainEqual(expect.objectContaining({ event: "editor-open" })),
  );
  return host;
}

describe.skipIf(!inBrowser)("the spare editor", () => {
  it("waits without an editor, then opens the handed capture without asking for it, once", async () => {
    const fake = new FakeTransport();
    const canvas = new OffscreenCanvas(160, 90);
    canvas.getContext("2d")!.fillRect(0, 0, 160, 90);
    const blob = await canvas.convertToBlob({ type: "image/png" });
    const fetched = vi.fn<(url: string) => void>();
    vi.spyOn(globalThis, "fetch").mockImplementation(async (input) => {
      fetched(String(input));
      return new Response(blob);
    });
    const host = await mountSpare(fake);
    expect(host.querySelector(".editor")).toBeNull();

    deliver("editor-open", { id: ID, capture: { id: ID, pngPath: PNG_PATH, json }, settings });
    await waitUntil(() => expect(host.querySelector(".canvas-area")).not.toBeNull());
    expect(fake.argsOf("store_load")).toEqual([]);
    expect(fake.argsOf("settings_get")).toEqual([]);
    expect(fetched).toHaveBeenCalledWith("asset://localhost/" + encodeURIComponent(PNG_PATH));
    const swatches = [...host.querySelectorAll(".bar .swatch")];
    expect(swatches.findIndex((s) => s.classList.contains("active"))).toBe(4);
    // It stops listening: the window is this capture's editor from now on.
    await waitUntil(() => expect(fake.argsOf("plugin:event|unlisten")).toHaveLength(1));
    deliver("editor-open", { id: "20250101-120000-124" });
    await Promise.resolve();
    flushSync();
    expect(fake.argsOf("store_load")).toEqual([]);
    expect(host.querySelectorAll(".editor")).toHaveLength(1);
  });

  it("opens a capture given by its id alone from the store", async () => {
    const fake = new FakeTransport()
      .reply("store_load", () => ({ id: ID, pngPath: PNG_PATH, json }))
      .reply("settings_get", () => settings);
    await mountSpare(fake);
    deliver("editor-open", { id: ID });
    await waitUntil(() => expect(fake.argsOf("store_load")).toEqual([{ id: ID }]));
  });
});
