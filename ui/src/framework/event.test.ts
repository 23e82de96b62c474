import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeTransport } from "./fakeTransport";
import type { EventMessage } from "./event";

type EventModule = typeof import("./event");

// Loads the runtime afresh, as a page load does, against whatever bridge is in place.
async function loadRuntime(fake = new FakeTransport()): Promise<EventModule> {
  vi.resetModules();
  (await import("./ipc")).setTransport(fake);
  return import("./event");
}

const deliver = (message: EventMessage) => globalThis.__KELVO__!.dispatch(message);

afterEach(() => {
  delete globalThis.__KELVO__;
  vi.restoreAllMocks();
});

describe("the native bridge", () => {
  it("is taken over at load and its queue drained once", async () => {
    // What the native side injects before any page script.
    globalThis.__KELVO__ = {
      queue: [] as EventMessage[],
      dispatch(m) {
        this.queue!.push(m);
      },
    };
    deliver({ event: "capture-end", payload: null });
    deliver({ event: "capture-start", payload: { session: 1 } });
    const injected = globalThis.__KELVO__;

    const { listen } = await loadRuntime();

    expect(globalThis.__KELVO__).toBe(injected);
    expect(injected.queue).toEqual([]);
    const seen: EventMessage[] = [];
    await listen("capture-start", (m) => seen.push(m));
    deliver({ event: "capture-start", payload: { session: 2 } });
    expect(seen).toEqual([{ event: "capture-start", payload: { session: 2 } }]);
    expect(injected.queue).toEqual([]);
  });

  it("is created when nothing was injected", async () => {
    const { listen } = await loadRuntime();
    const seen: unknown[] = [];
    await listen("sel", (m) => seen.push(m.payload));
    deliver({ event: "sel", payload: { x: 1, y: 2, w: 3, h: 4 } });
    expect(seen).toEqual([{ x: 1, y: 2, w: 3, h: 4 }]);
  });
});

describe("listen", () => {
  let fake: FakeTransport;
  let runtime: EventModule;
  beforeEach(async () => {
    fake = new FakeTransport();
    runtime = await loadRuntime(fake);
  });

  it("delivers only its event, in arrival order, until unlistened", async () => {
    const sel: unknown[] = [];
    const hover: unknown[] = [];
    const unlistenSel = await runtime.listen("sel", (m) => sel.push(m.payload));
    await runtime.listen("hover", (m) => hover.push(m.payload));

    const [selArgs, hoverArgs] = fake.argsOf("plugin:event|listen") as { event: string; handler: number }[];
    expect(selArgs).toEqual({ event: "sel", handler: expect.any(Number) });
    expect(hoverArgs).toEqual({ event: "hover", handler: expect.any(Number) });
    expect(hoverArgs!.handler).not.toBe(selArgs!.handler);

    deliver({ event: "sel", payload: 1 });
    deliver({ event: "hover", payload: "h" });
    deliver({ event: "sel", payload: 2 });
    await unlistenSel();
    deliver({ event: "sel", payload: 3 });

    expect(sel).toEqual([1, 2]);
    expect(hover).toEqual(["h"]);
    expect(fake.argsOf("plugin:event|unlisten")).toEqual([{ event: "sel", eventId: selArgs!.handler }]);

    await unlistenSel();
    expect(fake.argsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("hears events sent while the native side is still registering it", async () => {
    const seen: unknown[] = [];
    fake.reply("plugin:event|listen", () => deliver({ event: "drag", payload: true }));
    await runtime.listen("drag", (m) => seen.push(m.payload));
    expect(seen).toEqual([true]);
  });

  it("rejects with the native error and keeps no handler when refused", async () => {
    const seen: unknown[] = [];
    fake.reply("plugin:event|listen", () => Promise.reject("not allowed"));
    await expect(runtime.listen("sel", (m) => seen.push(m))).rejects.toBe("not allowed");
    deliver({ event: "sel", payload: null });
    expect(seen).toEqual([]);
  });

  it("keeps delivering to other handlers when one throws", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    await runtime.listen("sel", () => {
      throw new Error("broken view");
    });
    await runtime.listen("sel", (m) => seen.push(m.payload));
    deliver({ event: "sel", payload: 5 });
    expect(seen).toEqual([5]);
    expect(logged).toHaveBeenCalledWith(new Error("broken view"));
  });
});

describe("emit", () => {
  it("asks the native side to send the event and its payload", async () => {
    const fake = new FakeTransport();
    const { emit } = await loadRuntime(fake);
    await emit("cursor-monitor", { x: 0, y: 0, w: 1920, h: 1080 });
    expect(fake.argsOf("plugin:event|emit")).toEqual([
      { event: "cursor-monitor", payload: { x: 0, y: 0, w: 1920, h: 1080 } },
    ]);
  });
});
