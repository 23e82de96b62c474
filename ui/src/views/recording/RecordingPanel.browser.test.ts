// The recording panel mounted in Chromium over a fake native side: what the buttons and the
// status line show before, after and without the info, and what a press and a move on the preview do.
import "../../style.css";
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { RecordingInfo } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { selectView } from "../../selectView";

const ID = "20250314-093005-042";
const DIR = "/home/ann/.local/share/kelvo/recordings";
const infoOf = (editable: boolean): RecordingInfo => ({
  id: ID,
  path: `${DIR}/${ID}.mp4`,
  posterPath: `${DIR}/${ID}.png`,
  width: 1280,
  height: 720,
  durationMs: 12_300,
  bytes: 2_516_582,
  editable,
});
const RED = "rgb(255, 59, 48)";
const CLOSE = "plugin:window|close";

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flushSync();
};

let mounted: { component: object; host: HTMLElement } | null = null;
afterEach(() => {
  vi.useRealTimers();
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

/** Mounts the view exactly as the page does for `search`, in a window-sized box. */
function open(fake: FakeTransport, search = `?win=recording&id=${ID}`) {
  setTransport(fake);
  const host = document.createElement("div");
  // The panel window's page size.
  host.style.cssText = "width: 360px; height: 318px";
  document.body.append(host);
  const { component, props } = selectView(search);
  mounted = { component: mount(component, { target: host, props }), host };
  flushSync();
  const q = <E extends HTMLElement = HTMLElement>(selector: string) => host.querySelector<E>(selector);
  const status = () => q(".status")!;
  return {
    fake,
    host,
    q,
    status,
    statusColor: () => getComputedStyle(status()).color,
    button: (name: string) => page.getByRole("button", { name, exact: true }),
    actionNames: () => [...host.querySelectorAll(".actions button")].map((b) => b.textContent),
    calls: () => fake.calls.map((c) => c.cmd).filter((cmd) => cmd !== "recording_info"),
  };
}

const loaded = (editable: boolean) => new FakeTransport().reply("recording_info", () => infoOf(editable));

describe("before, after and without the info", () => {
  it("keeps the file buttons disabled and shows no Edit… until the info answers", async () => {
    const answer = deferred<RecordingInfo>();
    const view = open(new FakeTransport().reply("recording_info", () => answer.promise));
    await settle();
    expect(view.fake.argsOf("recording_info")).toEqual([{ id: ID }]);
    expect(view.actionNames()).toEqual(["Copy", "Save as…", "Show in folder"]);
    for (const name of ["Copy", "Save as…", "Show in folder"]) await expect.element(view.button(name)).toBeDisabled();
    await expect.element(view.button("Close")).toBeEnabled();
    expect(getComputedStyle(view.button("Copy").element()).opacity).toBe("0.5");
    expect(view.q(".preview")!.children).toHaveLength(0);
    expect(view.q(".facts")).toBeNull();
    expect(view.status().textContent).toBe("Copied to clipboard");
    expect(view.statusColor()).not.toBe(RED);

    answer.resolve(infoOf(true));
    await expect.element(view.button("Copy")).toBeEnabled();
    expect(view.actionNames()).toEqual(["Copy", "Edit…", "Save as…", "Show in folder"]);
    await expect.element(view.button("Save as…")).toBeEnabled();
    await expect.element(view.button("Show in folder")).toBeEnabled();
    expect(view.button("Edit…").element().getAttribute("title")).toBe(
      "Cursor, clicks, keystrokes, smart speed and annotations",
    );
    expect(view.q(".facts")!.textContent).toBe("12.3 s · 1280×720 · 2.4 MB");
    expect(view.status().textContent).toBe("Copied to clipboard");
  });

  it("plays the video from the glue's address, looped and muted, under a preview that takes the pointer", async () => {
    const view = open(loaded(true));
    await settle();
    const video = view.q<HTMLVideoElement>("video")!;
    expect(video.getAttribute("src")).toBe(windowGlue.assetUrl(`${DIR}/${ID}.mp4`));
    expect(video.getAttribute("poster")).toBe(windowGlue.assetUrl(`${DIR}/${ID}.png`));
    expect(video.getAttribute("crossorigin")).toBe("anonymous");
    expect([video.autoplay, video.loop, video.muted, video.playsInline, video.draggable]).toEqual([
      true,
      true,
      true,
      true,
      false,
    ]);
    // Pressing on the picture lands on the preview box, not on the video.
    const box = view.q(".preview")!.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    expect(hit).toBe(view.q(".preview"));
    expect(box.height).toBeGreaterThan(100);
    expect(view.q(".preview")!.getAttribute("aria-label")).toBe("Recording preview. Drag into any app.");
  });

  it("has no Edit… for a recording that is not editable, and three buttons share the row", async () => {
    const view = open(loaded(false));
    await expect.element(view.button("Copy")).toBeEnabled();
    expect(view.actionNames()).toEqual(["Copy", "Save as…", "Show in folder"]);
    const widths = [...view.host.querySelectorAll(".actions button")].map((b) => b.getBoundingClientRect().width);
    for (const width of widths) expect(width).toBeCloseTo(widths[0]!, 0);
    expect(widths[0]).toBeGreaterThan(90);
  });

  it("shows a failed load in red for good, with the buttons disabled, and still closes", async () => {
    const fake = new FakeTransport()
      .reply("recording_info", () => Promise.reject("bad recording id"))
      .reply("recording_copy", () => Promise.reject("bad recording id"));
    const view = open(fake, "?win=recording");
    await settle();
    expect(fake.argsOf("recording_info")).toEqual([{ id: "" }]);
    expect(view.status().textContent).toBe("bad recording id");
    expect(view.statusColor()).toBe(RED);
    for (const name of ["Copy", "Save as…", "Show in folder"]) await expect.element(view.button(name)).toBeDisabled();
    expect(view.actionNames()).not.toContain("Edit…");
    expect(view.q("video")).toBeNull();

    await userEvent.keyboard("{Control>}c{/Control}");
    await settle();
    expect(view.status().textContent).toBe("bad recording id");

    await userEvent.keyboard("{Escape}");
    await view.button("Close").click();
    await settle();
    expect(view.calls()).toEqual(["recording_copy", CLOSE, CLOSE]);
  });

  it("starts blank when the address says the copy failed", async () => {
    const view = open(loaded(true), `?win=recording&id=${ID}&copied=0`);
    await expect.element(view.button("Copy")).toBeEnabled();
    expect(view.status().textContent).toBe(" ");
    expect(view.status().getBoundingClientRect().height).toBeGreaterThanOrEqual(17);
    expect(view.statusColor()).not.toBe(RED);
  });
});

describe("actions", () => {
  it("flashes Edit…'s failure in red, stays open, and the line empties 1.8 s later", async () => {
    const fake = loaded(true).reply("open_video_editor", () => Promise.reject("not built yet"));
    const view = open(fake);
    await expect.element(view.button("Edit…")).toBeEnabled();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    (view.button("Edit…").element() as HTMLButtonElement).click();
    await settle();
    expect(view.status().textContent).toBe("Error: not built yet");
    expect(view.statusColor()).toBe(RED);
    expect(view.calls()).toEqual(["open_video_editor"]);
    vi.advanceTimersByTime(1800);
    flushSync();
    expect(view.status().textContent).toBe(" ");
    expect(view.statusColor()).not.toBe(RED);
  });

  it("Enter on a focused button copies and also presses that button", async () => {
    const view = open(loaded(true));
    await expect.element(view.button("Show in folder")).toBeEnabled();
    (view.button("Show in folder").element() as HTMLButtonElement).focus();
    await userEvent.keyboard("{Enter}");
    await settle();
    expect(view.calls().sort()).toEqual(["recording_copy", "recording_reveal"]);
  });

  it("drags after 4 px of travel with the primary button on the preview, not after 3", async () => {
    const answer = deferred<boolean>();
    const view = open(loaded(true).reply("recording_drag", () => answer.promise));
    await settle();
    const preview = view.q(".preview")!;
    const at = (type: string, x: number, y: number, buttons: number) =>
      preview.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0, buttons }));
    at("pointerdown", 100, 100, 1);
    at("pointermove", 103, 103, 1);
    await settle();
    expect(view.calls()).toEqual([]);
    at("pointermove", 104, 100, 1);
    await settle();
    expect(view.calls()).toEqual(["recording_drag"]);
    answer.resolve(true);
    await settle();
    expect(view.calls()).toEqual(["recording_drag", CLOSE]);
  });
});
