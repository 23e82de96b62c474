// The player that hands playback to the native picture: which commands go out when, what time
// it answers on the injected clock, and how it falls back to the element. Runes need the client build.
import { describe, expect, it } from "vitest";
import type { PreviewPlace } from "../../shared/types";
import { HIDE_LIMIT_MS, NativePlayback, START_LIMIT_MS, type PreviewCommands } from "./nativePlayback.svelte";
import type { PlaybackElement } from "./videoEditorController.svelte";

const ID = "20250314-093005-042";
const PLACE: PreviewPlace = { x: 120, y: 64, width: 1280, height: 720 };

class FakeElement implements PlaybackElement {
  currentTime = 0;
  playbackRate = 1;
  paused = true;
  seeking = false;
  ended = false;
  duration = 60;
  plays = 0;
  readonly listeners = new Map<string, Set<() => void>>();

  play(): Promise<void> {
    this.plays += 1;
    this.paused = false;
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
  }
  load(): void {}
  addEventListener(type: string, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }
  fire(type: string): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }
}

type PlayAnswer = "resolve" | "reject" | "hold";

function harness(options: { play?: PlayAnswer; place?: () => PreviewPlace | null } = {}) {
  const element = new FakeElement();
  const calls: [string, ...unknown[]][] = [];
  /** Refusals of the starts held unanswered. */
  const held: (() => void)[] = [];
  const answer = <T>(name: string, args: unknown[], value: T): Promise<T> => {
    calls.push([name, ...args]);
    return Promise.resolve(value);
  };
  const commands: PreviewCommands = {
    previewPlay: (...args) => {
      calls.push(["previewPlay", ...args]);
      if (options.play === "reject") return Promise.reject(new Error("no native picture"));
      if (options.play === "hold")
        return new Promise((_, reject) => held.push(() => reject(new Error("refused late"))));
      return Promise.resolve(null);
    },
    previewRate: (...args) => answer("previewRate", args, null),
    previewPlace: (...args) => answer("previewPlace", args, null),
    previewOverlay: (...args) => answer("previewOverlay", args, null),
    previewStop: () => answer("previewStop", [], { atMs: null }),
    previewHide: () => answer("previewHide", [], null),
  };

  const handlers = new Map<string, (payload: unknown) => void>();
  const unlistened: string[] = [];
  const listen = (event: string, handler: (payload: unknown) => void) => {
    handlers.set(event, handler);
    return Promise.resolve(() => {
      handlers.delete(event);
      unlistened.push(event);
    });
  };

  let time = 10_000;
  const timers: { callback: () => void; ms: number; cleared: boolean }[] = [];
  const paints: (() => void)[] = [];

  const playback = new NativePlayback({
    id: ID,
    element,
    commands,
    listen,
    place: options.place ?? (() => PLACE),
    now: () => time,
    afterPaint: (callback) => paints.push(callback),
    setTimer: (callback, ms) => {
      const timer = { callback, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => {
      (handle as { cleared: boolean }).cleared = true;
    },
  });

  return {
    playback,
    element,
    calls,
    held,
    unlistened,
    named: (name: string) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    advance: (ms: number) => (time += ms),
    emit: (event: string, payload?: unknown) => handlers.get(event)?.(payload),
    /** Runs the live timers set for this delay. */
    fireTimers: (ms: number) => {
      for (const t of timers.filter((t) => t.ms === ms && !t.cleared)) {
        t.cleared = true;
        t.callback();
      }
    },
    paint: () => {
      for (const p of paints.splice(0)) p();
    },
  };
}

type Harness = ReturnType<typeof harness>;

/** Answers queued behind rejections and unlisten promises. */
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** Plays from `atSec` at `rate` and lets the native picture start. */
function startNative(h: Harness, atSec = 2, rate = 1): void {
  h.element.currentTime = atSec;
  h.element.playbackRate = rate;
  h.playback.play();
  h.emit("preview-started", { atMs: atSec * 1000 });
  expect(h.playback.mode).toBe("native");
}

describe("starting the native picture", () => {
  it("asks for the picture at the element's time, rate and place and holds the time until it shows", () => {
    const h = harness();
    h.element.currentTime = 2.5;
    h.element.playbackRate = 1.5;
    h.playback.play();

    expect(h.named("previewPlay")).toEqual([[ID, 2500, 1.5, PLACE]]);
    expect(h.playback.mode).toBe("starting");
    expect([h.playback.seeking, h.playback.paused, h.playback.playbackRate]).toEqual([true, false, 1.5]);
    expect(h.playback.place).toEqual(PLACE);
    h.advance(800);
    expect(h.playback.currentTime).toBe(2.5);
    expect(h.element.plays).toBe(0);
  });

  it("runs the time on the injected clock at the rate once the picture has started", () => {
    const h = harness();
    h.element.currentTime = 2;
    h.element.playbackRate = 1.5;
    h.playback.play();
    h.advance(300);
    h.emit("preview-started", { atMs: 2000 });

    expect(h.playback.mode).toBe("native");
    expect(h.playback.seeking).toBe(false);
    expect(h.playback.currentTime).toBe(2);
    h.advance(1000);
    expect(h.playback.currentTime).toBeCloseTo(3.5, 9);
    h.advance(2000);
    expect(h.playback.currentTime).toBeCloseTo(6.5, 9);
  });

  it.each<[string, unknown, string]>([
    ["the start asked for", { atMs: 2000 }, "native"],
    ["within half a millisecond", { atMs: 2000.4 }, "native"],
    ["an earlier start", { atMs: 1000 }, "starting"],
    ["a millisecond off", { atMs: 2001 }, "starting"],
    ["a time that is not a number", { atMs: "2000" }, "starting"],
    ["no time", {}, "starting"],
    ["no payload", null, "starting"],
  ])("a started event for %s leaves the mode %s", (_, payload, mode) => {
    const h = harness();
    h.element.currentTime = 2;
    h.playback.play();
    h.emit("preview-started", payload);
    expect(h.playback.mode).toBe(mode);
  });

  it("ignores a started event while paused", () => {
    const h = harness();
    h.element.currentTime = 2;
    h.emit("preview-started", { atMs: 2000 });
    expect(h.playback.mode).toBe("element");
  });

  it("plays the element when the picture has no place", () => {
    const h = harness({ place: () => null });
    h.element.currentTime = 4;
    h.playback.play();
    expect([h.playback.mode, h.element.plays, h.playback.paused]).toEqual(["element", 1, false]);
    expect(h.named("previewPlay")).toEqual([]);
  });
});

describe("while the native picture plays", () => {
  it("keeps the time continuous across a rate change and tells the native side where", () => {
    const h = harness();
    startNative(h, 2, 1);
    h.advance(1000);
    h.playback.playbackRate = 2;

    expect(h.named("previewRate")).toEqual([[3000, 2]]);
    expect(h.playback.currentTime).toBeCloseTo(3, 9);
    expect(h.playback.playbackRate).toBe(2);
    h.advance(500);
    expect(h.playback.currentTime).toBeCloseTo(4, 9);
  });

  it("restarts the picture at a new time and accepts only that start", () => {
    const h = harness();
    startNative(h, 2, 1.25);
    h.advance(700);
    h.playback.currentTime = 10;

    expect(h.named("previewPlay")).toEqual([
      [ID, 2000, 1.25, PLACE],
      [ID, 10_000, 1.25, PLACE],
    ]);
    expect([h.playback.mode, h.playback.currentTime, h.playback.seeking]).toEqual(["starting", 10, true]);
    h.emit("preview-started", { atMs: 2000 });
    expect(h.playback.mode).toBe("starting");
    h.emit("preview-started", { atMs: 10_000 });
    h.advance(400);
    expect(h.playback.currentTime).toBeCloseTo(10.5, 9);
    // The picture did not move the element.
    expect(h.element.currentTime).toBe(2);
  });

  it("ends when the native picture ends, until it is started anew", () => {
    const h = harness();
    startNative(h);
    expect(h.playback.ended).toBe(false);
    h.emit("preview-ended");
    expect(h.playback.ended).toBe(true);
    h.playback.currentTime = 1;
    expect(h.playback.ended).toBe(false);
  });

  it("answers the element's end while paused, whatever the native side says", () => {
    const h = harness();
    h.emit("preview-ended");
    expect(h.playback.ended).toBe(false);
    h.element.ended = true;
    expect(h.playback.ended).toBe(true);
  });
});

describe("pausing", () => {
  it("stops the picture, leaves the element paused at the time reached and hides the picture after it is drawn", () => {
    const h = harness();
    startNative(h, 2, 1);
    h.advance(1500);
    h.playback.pause();

    expect(h.named("previewStop")).toHaveLength(1);
    expect([h.playback.mode, h.element.paused, h.element.currentTime]).toEqual(["element", true, 3.5]);
    expect(h.playback.currentTime).toBe(3.5);
    expect(h.playback.place).toBeNull();
    h.paint();
    expect(h.named("previewHide")).toHaveLength(0);
    h.element.fire("seeked");
    expect(h.named("previewHide")).toHaveLength(0);
    h.paint();
    expect(h.named("previewHide")).toHaveLength(1);
    // A later seek of the paused element hides nothing more.
    h.element.fire("seeked");
    h.fireTimers(HIDE_LIMIT_MS);
    h.paint();
    expect(h.named("previewHide")).toHaveLength(1);
  });

  it("hides the picture after the limit when the element never finishes its seek", () => {
    const h = harness();
    startNative(h);
    h.playback.pause();
    h.fireTimers(HIDE_LIMIT_MS);
    expect(h.named("previewHide")).toHaveLength(0);
    h.paint();
    expect(h.named("previewHide")).toHaveLength(1);
  });

  it.each<[string, (h: Harness) => void]>([
    ["before the element's seek", (h) => (h.playback.play(), h.element.fire("seeked"), h.paint())],
    ["between the seek and the paint", (h) => (h.element.fire("seeked"), h.playback.play(), h.paint())],
  ])("keeps the picture when playing again %s", (_, steps) => {
    const h = harness();
    startNative(h);
    h.playback.pause();
    steps(h);
    h.fireTimers(HIDE_LIMIT_MS);
    h.paint();
    expect(h.named("previewHide")).toEqual([]);
    expect(h.playback.mode).toBe("starting");
  });

  it("pauses the element itself when it is what plays", () => {
    const h = harness({ place: () => null });
    h.playback.play();
    h.playback.pause();
    expect(h.element.paused).toBe(true);
    expect(h.named("previewStop")).toEqual([]);
  });
});

describe("falling back to the element", () => {
  it.each<[string, PlayAnswer, (h: Harness) => Promise<void> | void, boolean, number]>([
    ["the start limit", "hold", (h) => h.fireTimers(START_LIMIT_MS), false, 2],
    ["a failed event while starting", "hold", (h) => h.emit("preview-failed"), false, 2],
    ["a failed event while native", "resolve", (h) => h.emit("preview-failed"), true, 3.5],
    ["a refused start", "reject", settle, false, 2],
  ])("after %s the element plays on from the time reached", async (_, play, fail, native, reached) => {
    const h = harness({ play });
    h.element.currentTime = 2;
    h.element.playbackRate = 1.5;
    h.playback.play();
    if (native) h.emit("preview-started", { atMs: 2000 });
    h.advance(1000);
    await fail(h);

    expect(h.playback.disabled).toBe(true);
    expect(h.playback.mode).toBe("element");
    expect(h.element.currentTime).toBeCloseTo(reached, 9);
    expect([h.element.plays, h.element.paused, h.element.playbackRate]).toEqual([1, false, 1.5]);
    expect(h.named("previewStop")).toHaveLength(1);
    h.element.fire("seeked");
    h.paint();
    expect(h.named("previewHide")).toHaveLength(1);

    h.playback.pause();
    h.playback.play();
    expect(h.element.plays).toBe(2);
    expect(h.named("previewPlay")).toHaveLength(1);
  });

  it("gives nothing up once the picture has started in time", () => {
    const h = harness();
    startNative(h);
    h.fireTimers(START_LIMIT_MS);
    expect([h.playback.mode, h.playback.disabled, h.element.plays]).toEqual(["native", false, 0]);
  });

  it("ignores a refusal of a start that a pause overtook", async () => {
    const h = harness({ play: "hold" });
    h.playback.play();
    h.playback.pause();
    h.held[0]!();
    await settle();
    expect([h.playback.disabled, h.element.plays]).toEqual([false, 0]);
  });

  it("only marks the route failed when the failure comes while paused", () => {
    const h = harness();
    h.emit("preview-failed");
    expect([h.playback.disabled, h.element.plays]).toEqual([true, 0]);
    h.playback.play();
    expect([h.element.plays, h.named("previewPlay").length]).toEqual([1, 0]);
  });
});

describe("moving the picture", () => {
  it("sends a new place once and not again for the same one", () => {
    const h = harness();
    startNative(h);
    const moved = { x: 40, y: 30, width: 640, height: 360 };
    h.playback.moveTo(moved);
    h.playback.moveTo({ ...moved });
    h.playback.moveTo({ ...PLACE, x: 41 });

    expect(h.named("previewPlace")).toEqual([[moved], [{ ...PLACE, x: 41 }]]);
    expect(h.playback.place).toEqual({ ...PLACE, x: 41 });
  });

  it("sends nothing for the place it already has", () => {
    const h = harness();
    startNative(h);
    h.playback.moveTo({ ...PLACE });
    expect(h.named("previewPlace")).toEqual([]);
  });

  it("ignores a move while the element plays", () => {
    const h = harness({ place: () => null });
    h.playback.play();
    h.playback.moveTo(PLACE);
    expect(h.calls).toEqual([]);
  });

  it("hands over to the element at the time reached when the picture cannot go anywhere", () => {
    const h = harness();
    startNative(h, 2, 2);
    h.advance(500);
    h.playback.moveTo(null);

    expect([h.playback.mode, h.element.currentTime]).toEqual(["element", 3]);
    expect(h.named("previewStop")).toHaveLength(1);
    h.element.fire("seeked");
    h.paint();
    expect(h.named("previewHide")).toHaveLength(1);
  });
});

describe("dispose", () => {
  it.each<[string, (h: Harness) => void, number]>([
    ["paused", () => {}, 0],
    ["starting", (h) => h.playback.play(), 1],
    ["native", (h) => startNative(h), 1],
  ])("while %s stops listening and takes down a picture still shown", async (_, reach, shown) => {
    const h = harness();
    reach(h);
    h.playback.dispose();
    await settle();

    expect(h.playback.mode).toBe("element");
    expect([h.named("previewStop").length, h.named("previewHide").length]).toEqual([shown, shown]);
    expect([...h.unlistened].sort()).toEqual(["preview-ended", "preview-failed", "preview-started"]);
    // The start limit no longer falls back.
    h.fireTimers(START_LIMIT_MS);
    expect([h.playback.disabled, h.element.plays]).toEqual([false, 0]);
  });
});

describe("rates set around a start and a pause", () => {
  it("sends a rate set while the picture is starting to the native side", () => {
    const h = harness();
    h.element.currentTime = 2;
    h.playback.play();
    h.playback.playbackRate = 2;
    h.emit("preview-started", { atMs: 2000 });
    // The page's clock now runs at 2×; the native picture was asked for 1× and never told otherwise.
    const told = h.calls.filter(
      ([name, ...args]) => (name === "previewRate" && args[1] === 2) || (name === "previewPlay" && args[2] === 2),
    );
    expect(told).not.toEqual([]);
  });

  it("keeps a rate set while native after a pause and plays at it again", () => {
    const h = harness();
    startNative(h, 2, 1);
    h.playback.playbackRate = 2;
    h.playback.pause();
    expect(h.playback.playbackRate).toBe(2);
    h.playback.play();
    expect(h.named("previewPlay").at(-1)?.[2]).toBe(2);
  });
});
