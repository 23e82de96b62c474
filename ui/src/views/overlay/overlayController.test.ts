import { describe, expect, it, vi } from "vitest";
import { FakeEventBus, FakeTransport } from "../../framework/fakeTransport";
import type { OverlayInfo, Rect } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { OverlayController, type FrameBitmap, type OverlayPorts } from "./overlayController";
import { drawOverlay, type OverlayPicture } from "./overlayDraw";

// The pictures handed to the canvas, to see what each overlay would paint.
vi.mock("./overlayDraw", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./overlayDraw")>()),
  drawOverlay: vi.fn(),
}));

const r = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
const virtualRect = r(0, 0, 500, 200);
// Monitor 0 at the left at scale 1; monitor 1 to its right at scale 2.
const monitors = [
  { x: 0, y: 0, width: 200, height: 100, scale: 1 },
  { x: 200, y: 0, width: 300, height: 200, scale: 2 },
];
const infoOf = (index: number, session = 1, mode: OverlayInfo["mode"] = "copy"): OverlayInfo => ({
  session, index, count: 2, ...monitors[index]!, mode, virtualRect,
});
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const ENDINGS = ["finish_capture", "start_recording", "cancel_capture"];

function makeOverlay(bus: FakeEventBus, index: number) {
  const transport = new FakeTransport().reply("overlay_info", () => Promise.reject("no capture session"));
  const frames: (() => void)[] = [];
  let clock = 1000;
  const fetchFrame = vi.fn(async (_url: string, _reuse: ArrayBuffer | null) => {
    const { width, height } = monitors[index]!;
    return new Response(new Uint8Array(width * height * 4));
  });
  const bitmaps: { close: ReturnType<typeof vi.fn> }[] = [];
  const ports: OverlayPorts = {
    commands: {
      overlayInfo: (i) => transport.invoke("overlay_info", { index: i }) as Promise<OverlayInfo>,
      overlayReady: (i, session) => transport.invoke("overlay_ready", { index: i, session }) as Promise<null>,
      overlayInputTaken: (i, session) =>
        transport.invoke("overlay_input_taken", { index: i, session }) as Promise<null>,
      windowAtPoint: (x, y) => transport.invoke("window_at_point", { x, y }) as Promise<Rect | null>,
      finishCapture: (rect, openEditor) => transport.invoke("finish_capture", { rect, openEditor }) as Promise<string>,
      startRecording: (rect) => transport.invoke("start_recording", { rect }),
      cancelCapture: () => transport.invoke("cancel_capture") as Promise<null>,
    },
    glue: {
      ...bus.window(`overlay-${index}`),
      frameUrl: windowGlue.frameUrl,
      focusWindow: async () => void (await transport.invoke("plugin:window|set_focus", {})),
    },
    fetchFrame,
    decodeFrame: async () => {
      const bitmap = { close: vi.fn() };
      bitmaps.push(bitmap);
      return bitmap as unknown as FrameBitmap;
    },
    now: () => clock,
    requestFrame: (callback) => frames.push(callback),
    cancelFrame: (handle) => void (frames[handle - 1] = () => {}),
    log: vi.fn(),
    loadFonts: vi.fn(async () => {}),
  };
  const overlay = new OverlayController(index, ports);
  const pointer = (clientX: number, clientY: number, mods: { button?: number; ctrl?: boolean; shift?: boolean } = {}) => ({
    button: mods.button ?? 0, clientX, clientY, ctrlKey: mods.ctrl ?? false, shiftKey: mods.shift ?? false,
  });
  return {
    overlay, transport, ports, fetchFrame, bitmaps, pointer,
    tick: (ms: number) => void (clock += ms),
    flushFrames: () => frames.splice(0).forEach((run) => run()),
    key: (key: string, mods: { ctrl?: boolean; shift?: boolean } = {}) => {
      const preventDefault = vi.fn();
      overlay.keyDown({ key, ctrlKey: mods.ctrl ?? false, shiftKey: mods.shift ?? false, preventDefault });
      return preventDefault;
    },
    endings: () => transport.calls.filter((c) => ENDINGS.includes(c.cmd)).map((c) => [c.cmd, c.args]),
  };
}
type Harness = ReturnType<typeof makeOverlay>;

async function showAll(bus: FakeEventBus, overlays: Harness[], session = 1, mode: OverlayInfo["mode"] = "copy") {
  for (const o of overlays) bus.emitTo(`overlay-${o.overlay.index}`, "capture-start", infoOf(o.overlay.index, session, mode));
  await settle();
  for (const o of overlays) o.flushFrames();
  await settle();
}

async function twoOverlays(mode: OverlayInfo["mode"] = "copy") {
  const bus = new FakeEventBus();
  const a = makeOverlay(bus, 0);
  const b = makeOverlay(bus, 1);
  await a.overlay.start();
  await b.overlay.start();
  await showAll(bus, [a, b], 1, mode);
  return { bus, a, b };
}

describe("showing a capture", () => {
  it("fetches once for the event and the mount-time answer, and is ready once drawn, without waiting for a frame", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    a.transport.reply("overlay_info", () => infoOf(0, 3));
    await a.overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 3));
    bus.emitTo("overlay-0", "capture-start", infoOf(1, 4));
    await settle();
    expect(a.fetchFrame.mock.calls).toEqual([["frame://localhost/3-0", null]]);
    expect(a.overlay.shown?.session).toBe(3);
    expect(a.transport.argsOf("overlay_ready")).toEqual([{ index: 0, session: 3 }]);
    expect(a.transport.calls.at(-1)?.cmd).toBe("plugin:window|set_focus");
  });

  it("lets the next frame come in the last one's bytes once they are decoded, and in nothing a failed load left", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    const decoded: ArrayBuffer[] = [];
    const decode = a.ports.decodeFrame;
    a.ports.decodeFrame = async (bytes, width, height) => (decoded.push(bytes), decode(bytes, width, height));
    await a.overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 3));
    await settle();
    bus.emitTo("overlay-0", "capture-end", null);
    a.fetchFrame.mockRejectedValueOnce(new Error("gone"));
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 4));
    await settle();
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 5));
    await settle();
    const reused = a.fetchFrame.mock.calls.map(([, reuse]) => reuse);
    expect(reused.length).toBe(3);
    expect(reused[0]).toBeNull();
    expect(reused[1]).toBe(decoded[0]);
    // The failed load took the spare: nothing is handed on twice.
    expect(reused[2]).toBeNull();
    expect(a.overlay.shown?.session).toBe(5);
  });

  it("shows its first capture, hint included, only once its fonts have loaded", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    let loaded!: () => void;
    a.ports.loadFonts = vi.fn(() => new Promise<void>((resolve) => (loaded = resolve)));
    const shown = vi.fn();
    const overlay = new OverlayController(0, a.ports, shown);
    await overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0));
    await settle();
    a.flushFrames();
    await settle();
    expect([overlay.shown, shown.mock.calls, a.transport.argsOf("overlay_ready")]).toEqual([null, [], []]);

    loaded();
    await settle();
    a.flushFrames();
    await settle();
    expect(overlay.shown?.session).toBe(1);
    expect(shown).toHaveBeenCalledWith(infoOf(0));
    expect(a.transport.argsOf("overlay_ready")).toEqual([{ index: 0, session: 1 }]);
    expect(a.ports.loadFonts).toHaveBeenCalledTimes(1);
  });

  it("drops a frame that arrives after capture-end", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    let deliver!: (response: Response) => void;
    a.fetchFrame.mockReturnValueOnce(new Promise((resolve) => (deliver = resolve)));
    await a.overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0));
    bus.emitAll("capture-end");
    deliver(new Response(new Uint8Array(200 * 100 * 4)));
    await settle();
    a.flushFrames();
    await settle();
    expect(a.overlay.shown).toBeNull();
    expect(a.bitmaps.map((b) => b.close.mock.calls.length)).toEqual([1]);
    expect(a.transport.argsOf("overlay_ready")).toEqual([]);
    expect(a.endings()).toEqual([]);
  });

  it.each([
    ["a status that is not OK", () => new Response("", { status: 404 }), "frame 1-0: HTTP 404"],
    ["a wrong byte length", () => new Response(new Uint8Array(7)), "frame is 7 bytes, expected 80000 for 200x100 RGBA"],
  ])("after %s stays hidden and ends the capture", async (_, response, text) => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    a.fetchFrame.mockResolvedValueOnce(response());
    await a.overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0));
    await settle();
    a.flushFrames();
    await settle();
    expect(a.ports.log).toHaveBeenCalledWith(new Error(text));
    expect(a.overlay.loadingSession).toBe(0);
    expect(a.transport.argsOf("overlay_ready")).toEqual([]);
    expect(a.endings()).toEqual([["cancel_capture", undefined]]);
  });

  it("does not end a later capture for the failed frame of an earlier one", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    let fail!: (error: Error) => void;
    a.fetchFrame.mockReturnValueOnce(new Promise((_, reject) => (fail = reject)));
    await a.overlay.start();
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 1));
    bus.emitAll("capture-end");
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 2));
    fail(new Error("gone"));
    await settle();
    a.flushFrames();
    await settle();
    expect(a.endings()).toEqual([]);
    expect(a.transport.argsOf("overlay_ready")).toEqual([{ index: 0, session: 2 }]);
  });
});

describe("what each gesture sends", () => {
  const window = r(-50, 20, 100, 50);
  // Each gesture runs on overlay 0 and yields the rectangle it takes with the Shift state,
  // "cancel", or null when it must send nothing.
  const gestures: [string, (o: Harness) => Promise<void>, Rect | "cancel" | null, boolean][] = [
    ["a drag", async (o) => {
      o.overlay.pointerDown(o.pointer(10, 10));
      o.overlay.pointerMove(o.pointer(60, 40));
      o.overlay.pointerUp(o.pointer(60, 40));
    }, r(10, 10, 50, 30), false],
    ["a drag released with Shift", async (o) => {
      o.overlay.pointerDown(o.pointer(10, 10));
      o.overlay.pointerUp(o.pointer(14, 10 + 40, { shift: true }));
    }, r(10, 10, 4, 40), true],
    ["a click over a window", async (o) => {
      o.transport.reply("window_at_point", () => window);
      o.overlay.pointerMove(o.pointer(20, 30));
      await settle();
      o.overlay.pointerDown(o.pointer(20, 30));
      o.overlay.pointerUp(o.pointer(23, 33));
    }, r(0, 20, 50, 50), false],
    ["a click over no window", async (o) => {
      o.overlay.pointerDown(o.pointer(20, 30));
      o.overlay.pointerUp(o.pointer(20, 30));
    }, null, false],
    ["a horizontal drag", async (o) => {
      o.overlay.pointerDown(o.pointer(20, 30));
      o.overlay.pointerUp(o.pointer(90, 30));
    }, null, false],
    ["a release with Ctrl", async (o) => {
      o.overlay.pointerDown(o.pointer(10, 10));
      o.overlay.pointerUp(o.pointer(60, 40, { ctrl: true }));
    }, null, false],
    ["Enter after a release with Ctrl", async (o) => {
      o.overlay.pointerDown(o.pointer(10, 10));
      o.overlay.pointerUp(o.pointer(60, 40, { ctrl: true }));
      o.key("Enter");
    }, r(10, 10, 50, 30), false],
    ["Space before any cursor monitor is known", async (o) => void o.key(" "), r(0, 0, 200, 100), false],
    ["Shift+Space", async (o) => void o.key(" ", { shift: true }), r(0, 0, 200, 100), true],
    ["Escape", async (o) => void o.key("Escape"), "cancel", false],
    ["a right-button press", async (o) => void o.overlay.pointerDown(o.pointer(5, 5, { button: 2 })), "cancel", false],
  ];
  const expected = (mode: OverlayInfo["mode"], taken: Rect | "cancel" | null, shift: boolean) => {
    if (taken === null) return [];
    if (taken === "cancel") return [["cancel_capture", undefined]];
    if (mode === "record") return [["start_recording", { rect: taken }]];
    return [["finish_capture", { rect: taken, openEditor: mode === "edit" || shift }]];
  };

  for (const mode of ["copy", "edit", "record"] as const) {
    it.each(gestures)(`${mode} mode: %s`, async (_, gesture, taken, shift) => {
      const { a, b } = await twoOverlays(mode);
      await gesture(a);
      await settle();
      expect(a.endings()).toEqual(expected(mode, taken, shift));
      expect(b.endings()).toEqual([]);
    });
  }

  it("sends no second ending after Enter, but again after finish_capture failed", async () => {
    const { a } = await twoOverlays();
    let fail!: (error: string) => void;
    a.transport.reply("finish_capture", () => new Promise((_, reject) => (fail = reject)));
    a.overlay.pointerDown(a.pointer(10, 10));
    a.overlay.pointerUp(a.pointer(60, 40, { ctrl: true }));
    a.key("Enter");
    a.key("Enter");
    a.key("Escape");
    a.overlay.pointerDown(a.pointer(5, 5, { button: 2 }));
    expect(a.endings().map(([cmd]) => cmd)).toEqual(["finish_capture"]);
    fail("disk full");
    await settle();
    a.key("Enter");
    expect(a.endings().map(([cmd]) => cmd)).toEqual(["finish_capture", "finish_capture"]);
    expect(a.overlay.selection).toEqual(r(10, 10, 50, 30));
  });

  it.each([
    ["copy", "finish_capture"],
    ["record", "start_recording"],
  ] as const)("%s mode: Escape still cancels after %s failed", async (mode, cmd) => {
    const { a } = await twoOverlays(mode);
    a.transport.reply(cmd, () => Promise.reject("encoder failed"));
    a.key(" ");
    await settle();
    a.key("Escape");
    expect(a.endings().map(([c]) => c)).toEqual([cmd, "cancel_capture"]);
    expect(a.ports.log).toHaveBeenCalledWith("encoder failed");
  });

  it("leaves keys alone while no capture is shown", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    await a.overlay.start();
    expect(a.key("Escape")).not.toHaveBeenCalled();
    expect(a.endings()).toEqual([]);
  });
});

describe("mirroring between overlays", () => {
  it("shows a drag from one overlay on the other, measured with the pressing overlay's origin", async () => {
    const { a, b } = await twoOverlays();
    a.overlay.pointerDown(a.pointer(10, 10));
    a.overlay.pointerMove(a.pointer(350, 150));
    await settle();
    expect(b.overlay.dragging).toBe(true);
    expect(b.overlay.selection).toEqual(r(10, 10, 340, 140));
    a.overlay.pointerUp(a.pointer(350, 150, { ctrl: true }));
    await settle();
    expect(b.overlay.dragging).toBe(false);
    expect(b.overlay.selection).toEqual(r(10, 10, 340, 140));

    // The other overlay adjusts the mirrored selection, and the first follows.
    b.key("ArrowRight", { shift: true });
    await settle();
    expect(a.overlay.selection).toEqual(r(20, 10, 340, 140));
  });

  it("draws a mirrored change, but not its own emit when it comes back", async () => {
    const { bus, a, b } = await twoOverlays();
    for (const [i, o] of [a, b].entries()) o.overlay.canvas = { id: i } as unknown as HTMLCanvasElement;
    const drawn = () => {
      vi.mocked(drawOverlay).mockClear();
      for (const o of [a, b]) o.flushFrames();
      return vi.mocked(drawOverlay).mock.calls.map(([canvas]) => (canvas as unknown as { id: number }).id);
    };
    a.overlay.pointerDown(a.pointer(10, 10));
    a.overlay.pointerMove(a.pointer(150, 80));
    await settle();
    expect(drawn()).toEqual([0, 1]);
    // The native side sends every emit to every window, the sender's included, after it drew.
    bus.emitTo("overlay-0", "sel", r(10, 10, 140, 70));
    bus.emitTo("overlay-0", "drag", true);
    expect(drawn()).toEqual([]);
    bus.emitTo("overlay-1", "sel", r(10, 10, 160, 70));
    expect(drawn()).toEqual([1]);
  });

  it("keeps each overlay's loupe at the last place that overlay saw the pointer during a drag", async () => {
    const { a, b } = await twoOverlays();
    const pictures = new Map<OverlayController, OverlayPicture>();
    vi.mocked(drawOverlay).mockImplementation((canvas, picture) => {
      const owner = [a, b].find((o) => o.overlay.canvas === canvas);
      if (owner) pictures.set(owner.overlay, picture);
    });
    for (const [i, o] of [a, b].entries()) o.overlay.canvas = { id: i } as unknown as HTMLCanvasElement;
    const painted = () => {
      for (const o of [a, b]) o.flushFrames();
      return [a, b].map((o) => {
        const p = pictures.get(o.overlay)!;
        return { dragging: p.dragging, pointer: p.pointer };
      });
    };

    // The pointer was seen on the right monitor (scale 2) before the drag began on the left one.
    b.overlay.pointerMove(b.pointer(30, 20));
    a.overlay.pointerDown(a.pointer(10, 10));
    await settle();
    expect(painted()).toEqual([
      { dragging: true, pointer: { x: 10, y: 10 } },
      { dragging: true, pointer: { x: 260, y: 40 } },
    ]);
    // The pressing overlay keeps the moves, also beyond its monitor, where it draws no loupe;
    // the right overlay's loupe stays where it last saw the pointer.
    a.overlay.pointerMove(a.pointer(350, 150));
    await settle();
    expect(painted()).toEqual([
      { dragging: true, pointer: { x: 350, y: 150 } },
      { dragging: true, pointer: { x: 260, y: 40 } },
    ]);
    a.overlay.pointerUp(a.pointer(350, 150, { ctrl: true }));
    await settle();
    expect(painted().map((p) => p.dragging)).toEqual([false, false]);
    vi.mocked(drawOverlay).mockReset();
  });

  it("shares the hovered window, asking at most once per 33 ms", async () => {
    const { a, b } = await twoOverlays();
    b.transport.reply("window_at_point", () => r(250, 10, 40, 40));
    b.overlay.pointerMove(b.pointer(30, 20));
    b.tick(33);
    b.overlay.pointerMove(b.pointer(31, 20));
    b.tick(1);
    b.overlay.pointerMove(b.pointer(32, 20));
    await settle();
    expect(b.transport.argsOf("window_at_point")).toEqual([{ x: 260, y: 40 }, { x: 264, y: 40 }]);
    expect(a.overlay.hovered).toEqual(r(250, 10, 40, 40));
  });

  it("lets Space on one overlay take the monitor the pointer was announced on", async () => {
    const { a, b } = await twoOverlays();
    b.overlay.announceCursorMonitor();
    await settle();
    a.key(" ");
    expect(a.endings()).toEqual([["finish_capture", { rect: r(200, 0, 300, 200), openEditor: false }]]);
  });

  it("keeps a late event of an earlier capture out of the next one", async () => {
    const { bus, a, b } = await twoOverlays();
    a.overlay.pointerDown(a.pointer(10, 10));
    bus.emitAll("capture-end");
    let deliver!: (response: Response) => void;
    b.fetchFrame.mockReturnValueOnce(new Promise((resolve) => (deliver = resolve)));
    bus.emitTo("overlay-1", "capture-start", infoOf(1, 2));
    // Sent during the first capture, delivered while the second one loads.
    bus.emitAll("sel", r(10, 10, 50, 50));
    bus.emitAll("drag", true);
    bus.emitAll("hover", r(0, 0, 20, 20));
    deliver(new Response(new Uint8Array(300 * 200 * 4)));
    await settle();
    expect(b.overlay.shown?.session).toBe(2);
    expect([b.overlay.selection, b.overlay.dragging, b.overlay.hovered]).toEqual([null, false, null]);
  });
});

describe("input done on the frozen frame before the page took over", () => {
  const down = (x: number, y: number, extra: object = {}) => ({ type: "down", x, y, button: 0, shift: false, ctrl: false, ...extra });
  const move = (x: number, y: number) => ({ type: "move", x, y, button: 0, shift: false, ctrl: false });
  const up = (x: number, y: number, extra: object = {}) => ({ type: "up", x, y, button: 0, shift: false, ctrl: false, ...extra });

  it("a drag becomes the selection the page would have made, and the frame is then let go", async () => {
    const { bus, b } = await twoOverlays();
    // Monitor 1 starts at desktop x 200 with scale 2: desktop points go through its client pixels.
    bus.emitTo("overlay-1", "cover-input", { session: 1, events: [down(250, 20), move(300, 80), up(351, 121)] });
    await settle();
    expect(b.endings()).toEqual([["finish_capture", { rect: r(250, 20, 101, 101), openEditor: false }]]);
    expect(b.transport.argsOf("overlay_input_taken")).toEqual([{ index: 1, session: 1 }]);
  });

  it("a click waits for the window under it and takes it; a Shift+Enter takes the selection to the editor", async () => {
    const { bus, a } = await twoOverlays();
    a.transport.reply("window_at_point", () => r(10, 10, 50, 40));
    bus.emitTo("overlay-0", "cover-input", { session: 1, events: [down(20, 20), up(20, 20)] });
    await settle();
    expect(a.endings()).toEqual([["finish_capture", { rect: r(10, 10, 50, 40), openEditor: false }]]);

    const c = await twoOverlays();
    c.bus.emitTo("overlay-0", "cover-input", {
      session: 1,
      events: [down(10, 10), move(60, 50), up(60, 50, { ctrl: true }), { type: "key", key: "Enter", shift: true, ctrl: false }],
    });
    await settle();
    expect(c.a.endings()).toEqual([["finish_capture", { rect: r(10, 10, 50, 40), openEditor: true }]]);
  });

  it("a later batch waits for the one before, whose press waits for the window under it", async () => {
    const { bus, a } = await twoOverlays();
    let answer!: (rect: Rect | null) => void;
    a.transport.reply("window_at_point", () => new Promise((resolve) => (answer = resolve)));
    bus.emitTo("overlay-0", "cover-input", { session: 1, events: [down(10, 10)] });
    bus.emitTo("overlay-0", "cover-input", { session: 1, events: [move(60, 50), up(60, 50)] });
    await settle();
    expect(a.endings()).toEqual([]);
    answer(r(0, 0, 200, 100));
    await settle();
    expect(a.endings()).toEqual([["finish_capture", { rect: r(10, 10, 50, 40), openEditor: false }]]);
    expect(a.transport.argsOf("overlay_input_taken")).toEqual([{ index: 0, session: 1 }, { index: 0, session: 1 }]);
  });

  it("input handed over while the capture's frame still loads is acted on once it shows", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    await a.overlay.start();
    let deliver!: (response: Response) => void;
    a.fetchFrame.mockReturnValueOnce(new Promise((resolve) => (deliver = resolve)));
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 1));
    bus.emitTo("overlay-0", "cover-input", { session: 1, events: [down(10, 10), move(60, 50), up(60, 50)] });
    await settle();
    expect(a.endings()).toEqual([]);
    deliver(new Response(new Uint8Array(200 * 100 * 4)));
    await settle();
    expect(a.endings()).toEqual([["finish_capture", { rect: r(10, 10, 50, 40), openEditor: false }]]);
    expect(a.transport.argsOf("overlay_input_taken")).toEqual([{ index: 0, session: 1 }]);
  });

  it("input handed over for a capture that ends before it shows is dropped", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    await a.overlay.start();
    a.fetchFrame.mockReturnValueOnce(new Promise(() => {}));
    bus.emitTo("overlay-0", "capture-start", infoOf(0, 1));
    bus.emitTo("overlay-0", "cover-input", { session: 1, events: [down(10, 10), up(60, 50)] });
    await settle();
    bus.emitAll("capture-end");
    await showAll(bus, [a], 2);
    expect(a.endings()).toEqual([]);
    expect(a.transport.argsOf("overlay_input_taken")).toEqual([]);
  });

  it("a capture that starts while the page still subscribes gets the input handed over once it has drawn", async () => {
    const bus = new FakeEventBus();
    const a = makeOverlay(bus, 0);
    // Each subscription is a round trip to the native side, slow on a busy machine; the capture
    // starts as soon as the page hears of captures, and the frame hands its input over once the
    // page says it has drawn.
    const listen = a.ports.glue.listenWindow;
    const slowListen: typeof listen = async (event, handler) => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      const unlisten = await listen(event, handler);
      if (event === "capture-start") bus.emitTo("overlay-0", "capture-start", infoOf(0, 1));
      return unlisten;
    };
    Object.assign(a.ports.glue, { listenWindow: slowListen });
    a.transport.reply("overlay_ready", () => {
      bus.emitTo("overlay-0", "cover-input", { session: 1, events: [down(10, 10), move(60, 50), up(60, 50)] });
      return null;
    });
    await a.overlay.start();
    await settle();
    expect(a.endings()).toEqual([["finish_capture", { rect: r(10, 10, 50, 40), openEditor: false }]]);
  });

  it("input of another capture is left alone", async () => {
    const { bus, a } = await twoOverlays();
    bus.emitTo("overlay-0", "cover-input", { session: 7, events: [down(10, 10), up(60, 50)] });
    await settle();
    expect(a.endings()).toEqual([]);
    expect(a.transport.argsOf("overlay_input_taken")).toEqual([]);
  });
});
