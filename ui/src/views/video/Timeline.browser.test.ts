// The timeline mounted over a controller of a fixture recording in Chromium, driven by pointer and
// wheel events: what each lane commits at release, how often, and what it previews meanwhile.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import type { AnnotationDoc, DocOp, LineShape, Shape, SpeedSegment } from "../../shared/editor/annotationModel";
import { currentNode } from "../../shared/editor/historyTree";
import { waitUntil } from "../../shared/testing/waitUntil";
import Timeline from "./Timeline.svelte";
import { emptyRecordingEvents, type KeyEvent, type RecordingEvents } from "./timeWarp";
import { trackRequestFor } from "./tracks";
import { VideoEditorController, type FrameClock, type PlaybackElement } from "./videoEditorController.svelte";
import type { VideoProject } from "./videoEditorSession";
import { defaultVideoSettings } from "./videoSettings";

// 1000 px of axis over 8 s: an eighth of a px per ms, exact in binary, so pointer positions give exact times.
const D = 8000;
const WIDTH = 1028;
const PX_PER_MS = 1 / 8;

const PROJECT: VideoProject = {
  id: "20250314-093005-042",
  masterPath: "/data/recordings/20250314-093005-042.master.mp4",
  posterPath: "/data/recordings/20250314-093005-042.png",
  width: 640,
  height: 480,
  durationMs: D,
  eventsJson: "{}",
  editJson: null,
};

const typed = (t: number, ch: string): KeyEvent => ({
  t, key: ch.toUpperCase(), text: ch, ctrl: false, alt: false, shift: false, win: false, repeat: false,
});
// Typing from 1 to 2.1 s, a click at 2.5 s, then nothing: idle fast-forward from 2.85 to 7.75 s.
const EVENTS: RecordingEvents = {
  ...emptyRecordingEvents(640, 480, D),
  frames: [0, 1, D, 0],
  clicks: [2500, 0, 10, 10, 2600],
  keys: [typed(1000, "a"), typed(1400, "b"), typed(1800, "c")],
};

const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const RECT: Shape = { id: "a", kind: "rect", x: 100, y: 200, w: 64, h: 48, ...style, anchor: 1500, time: { start: 1000, end: 3000 } };
const ARROW: LineShape = { id: "b", kind: "arrow", x1: 0, y1: 0, x2: 50, y2: 50, ...style, track: false, time: { start: 4000, end: 6000 } };
const UNTIMED: Shape = { id: "c", kind: "ellipse", x: 0, y: 0, w: 10, h: 10, ...style };

class StillVideo implements PlaybackElement {
  currentTime = 0;
  playbackRate = 1;
  paused = true;
  seeking = false;
  ended = false;
  duration = NaN;
  play(): void {
    this.paused = false;
  }
  pause(): void {
    this.paused = true;
  }
  load(): void {}
  addEventListener(): void {}
  removeEventListener(): void {}
}

const stillClock: FrameClock = { now: () => 0, request: () => 1, cancel: () => {} };

let mounted: { component: object; host: HTMLElement } | null = null;

afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

async function mountTimeline(shapes: Shape[] = [RECT, ARROW, UNTIMED], segments: SpeedSegment[] = []) {
  const controller = new VideoEditorController(PROJECT, EVENTS, {
    clock: stillClock,
    commands: { videoTrack: () => new Promise<never>(() => {}), videoTrackCancel: async () => null },
  });
  const doc: AnnotationDoc = {
    version: 1,
    background: { path: PROJECT.posterPath, width: 640, height: 480 },
    shapes,
    markerOrder: [],
    video: { ...defaultVideoSettings(D), segments },
  };
  controller.load({ doc, history: null, tracks: {} });
  controller.attach(new StillVideo());
  const host = document.createElement("div");
  host.style.cssText = `position: absolute; left: 0; top: 0; width: ${WIDTH}px; display: flex; flex-direction: column`;
  document.body.append(host);
  const component = mount(Timeline, { target: host, props: { controller } });
  mounted = { component, host };
  flushSync();

  const q = <E extends Element = HTMLElement>(selector: string) => host.querySelector<E>(selector);
  const scroller = q(".scroller")!;
  const strip = q(".strip")!;
  // Laid out once the scroller's width has been measured.
  await waitUntil(() => expect(strip.style.width).toBe(`${WIDTH}px`));

  const xAt = (t: number, pxPerMs = PX_PER_MS) => scroller.getBoundingClientRect().left - scroller.scrollLeft + 14 + t * pxPerMs;
  const pointer = (target: Element, type: string, clientX: number, init: PointerEventInit = {}) => {
    const box = target.getBoundingClientRect();
    const e = new PointerEvent(type, {
      bubbles: true,
      cancelable: true,
      pointerId: 1,
      pointerType: "mouse",
      clientX,
      clientY: box.top + box.height / 2,
      button: type === "pointermove" ? -1 : 0,
      buttons: type === "pointerup" ? 0 : 1,
      ...init,
    });
    target.dispatchEvent(e);
    flushSync();
    return e;
  };
  /** Presses at `from`, moves through `through` and releases at the last point (client x). */
  const drag = (target: Element, from: number, ...through: number[]) => {
    pointer(target, "pointerdown", from);
    for (const x of through) pointer(target, "pointermove", x);
    pointer(target, "pointerup", through.at(-1) ?? from);
  };
  const steps = () => controller.editor.history.nodes.size;
  const label = () => currentNode(controller.editor.history).label;
  const bar = (name: string) =>
    [...host.querySelectorAll<HTMLElement>(".bar")].find((b) => b.querySelector(".label")!.textContent === name)!;
  const menu = () => document.querySelector<HTMLElement>(".speed-menu");
  const choose = (text: string) => {
    const button = [...menu()!.querySelectorAll("button")].find((b) => b.textContent!.trim() === text)!;
    button.click();
    flushSync();
  };
  return { controller, host, q, scroller, strip, xAt, pointer, drag, steps, label, bar, menu, choose };
}

const segmentOp = (ops: readonly DocOp[]) => ops[0] as Extract<DocOp, { type: "segment" }>;

describe("speed lane", () => {
  it("opens nothing for a 2 px drag or a 99 ms range, and the menu for 100 ms", async () => {
    const t = await mountTimeline();
    const lane = t.q(".lane.speed")!;
    const before = t.steps();

    t.drag(lane, t.xAt(2200), t.xAt(2200) + 1, t.xAt(2200) + 2);
    expect(t.menu()).toBeNull();
    t.drag(lane, t.xAt(2200), t.xAt(2250), t.xAt(2299));
    expect(t.menu()).toBeNull();
    expect(t.q(".range")).toBeNull();

    // Drawn leftward: the range runs from the smaller end.
    t.pointer(lane, "pointerdown", t.xAt(2300));
    t.pointer(lane, "pointermove", t.xAt(2200));
    expect(t.q(".range")!.style.width).toBe(`${100 * PX_PER_MS}px`);
    t.pointer(lane, "pointerup", t.xAt(2200));
    expect(t.menu()!.querySelector(".menu-title")!.textContent).toBe("0:02.2–0:02.3");
    expect(t.steps()).toBe(before);

    t.choose("2×");
    expect(t.menu()).toBeNull();
    expect(t.steps()).toBe(before + 1);
    expect(t.label()).toBe("Speed 2× 0:02.2–0:02.3");
    const stored = t.controller.settings.segments;
    expect(stored).toEqual([{ id: expect.stringMatching(/^[0-9a-z]{8}$/), start: 2200, end: 2300, speed: 2 }]);
    const box = t.q('.seg.user')!;
    expect(box.title).toBe("Speed override 0:02.2–0:02.3");
  });

  it("turns an idle box into an override over its range, and a typing box over its whole run", async () => {
    const t = await mountTimeline();
    const idle = t.q(".seg.idle")!;
    expect([idle.title, idle.textContent!.trim()]).toEqual(["Idle, fast-forwarded 0:02.9–0:07.8", "8×"]);
    t.pointer(idle, "pointerdown", t.xAt(5000));
    expect(t.menu()!.querySelector(".menu-title")!.textContent).toBe("0:02.9–0:07.8 · idle");
    expect(t.menu()!.textContent).not.toContain("Remove override");
    t.choose("2×");
    expect(t.controller.settings.segments).toMatchObject([{ start: 2850, end: 7750, speed: 2 }]);

    const typing = t.q(".seg.typing")!;
    t.pointer(typing, "pointerdown", typing.getBoundingClientRect().left + 1);
    expect(t.menu()!.querySelector(".menu-title")!.textContent).toBe("0:01.0–0:02.1 · typing");
    t.choose("Normal");
    expect(t.label()).toBe("Speed 1× 0:01.0–0:02.1");
    expect(t.controller.settings.segments[1]).toMatchObject({ start: 1000, end: 2100, speed: 1 });
    // Smart speed is gone from the run.
    expect(t.host.querySelectorAll(".seg.typing")).toHaveLength(0);
  });

  it("changes a user segment in place, removes it, and closes on a press outside", async () => {
    const own: SpeedSegment = { id: "seg00001", start: 500, end: 900, speed: 4 };
    const t = await mountTimeline([], [own]);
    const open = () => t.pointer(t.q(".seg.user")!, "pointerdown", t.xAt(700));

    open();
    expect(t.menu()!.querySelector(".menu-title")!.textContent).toBe("0:00.5–0:00.9");
    t.pointer(t.q(".ruler")!, "pointerdown", t.xAt(100));
    t.pointer(t.q(".ruler")!, "pointerup", t.xAt(100));
    expect(t.menu()).toBeNull();

    open();
    t.choose("Cut");
    expect(segmentOp(currentNode(t.controller.editor.history).ops).after).toEqual({ ...own, speed: 0 });
    expect(t.label()).toBe("Cut 0:00.5–0:00.9");
    const cut = t.q(".seg.cut")!;
    expect([cut.textContent!.trim(), cut.title]).toEqual(["✂", "Cut 0:00.5–0:00.9"]);

    t.pointer(cut, "pointerdown", t.xAt(700));
    t.choose("Remove override (back to automatic)");
    expect(t.label()).toBe("Remove speed override");
    expect(t.controller.settings.segments).toEqual([]);
    expect(t.q(".seg.cut")).toBeNull();
  });
});

describe("trims", () => {
  it("commit once at release, in whole ms, never closer than 100 ms", async () => {
    const t = await mountTimeline();
    const [startGrip, endGrip] = [...t.host.querySelectorAll<HTMLElement>(".trim")];
    expect([startGrip!.title, endGrip!.title]).toEqual(["Trim start (Alt+I)", "Trim end (Alt+O)"]);
    const before = t.steps();

    // Less than 3 px: nothing moves, nothing is committed.
    t.drag(endGrip!, t.xAt(D), t.xAt(D) - 2);
    expect(t.steps()).toBe(before);

    // Dragged past the start grip's stop: the preview and the playhead follow the allowed edge.
    t.pointer(endGrip!, "pointerdown", t.xAt(D));
    t.pointer(endGrip!, "pointermove", t.xAt(6000.4));
    expect(endGrip!.getAttribute("aria-valuenow")).toBe("6000");
    t.pointer(endGrip!, "pointermove", t.xAt(-500));
    expect(endGrip!.getAttribute("aria-valuenow")).toBe("100");
    expect(t.controller.src).toBe(100);
    t.pointer(endGrip!, "pointermove", t.xAt(5432.6));
    expect(t.steps()).toBe(before);
    expect(t.controller.settings.trim.end).toBe(D);
    t.pointer(endGrip!, "pointerup", t.xAt(5432.6));
    expect(t.steps()).toBe(before + 1);
    expect(t.controller.settings.trim).toEqual({ start: 0, end: 5433 });
    expect(t.label()).toBe("Trim end to 0:05.4");

    t.drag(startGrip!, t.xAt(0), t.xAt(3000), t.xAt(7000));
    expect(t.steps()).toBe(before + 2);
    expect(t.controller.settings.trim).toEqual({ start: 5333, end: 5433 });
    expect(t.label()).toBe("Trim start to 0:05.3");
    // The shades cover what is trimmed.
    const [left, right] = [...t.host.querySelectorAll<HTMLElement>(".shade")];
    expect(left!.style.width).toBe(`${14 + 5333 * PX_PER_MS}px`);
    expect(right!.style.left).toBe(`${14 + 5433 * PX_PER_MS}px`);
  });
});

describe("zoom", () => {
  it("keeps the time under the pointer on Ctrl+wheel, between 1 and 60", async () => {
    const t = await mountTimeline();
    const ruler = t.q(".ruler")!;
    const at = t.scroller.getBoundingClientRect().left + 600;
    /** The time under the pointer, as a press on the ruler seeks to it. */
    const timeUnder = () => {
      t.pointer(ruler, "pointerdown", at);
      t.pointer(ruler, "pointerup", at);
      return t.controller.src;
    };
    const wheel = (deltaY: number, ctrlKey = true) => {
      const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, clientX: at, clientY: 10, deltaY, ctrlKey });
      ruler.dispatchEvent(e);
      flushSync();
      return e;
    };
    expect(timeUnder()).toBe((600 - 14) / PX_PER_MS);
    /** Zooms by the wheel; the time under the pointer may move by the scroll offset's rounding, 1 px. */
    const zoomKeeps = (deltaY: number, pxPerMs: number) => {
      const under = timeUnder();
      expect(wheel(deltaY).defaultPrevented).toBe(true);
      expect(parseFloat(t.strip.style.width)).toBeCloseTo(D * pxPerMs + 28, 1);
      expect(Math.abs(timeUnder() - under)).toBeLessThanOrEqual(1 / pxPerMs);
    };
    zoomKeeps(-500, PX_PER_MS * Math.E);
    zoomKeeps(-5000, PX_PER_MS * 60);
    zoomKeeps(-5000, PX_PER_MS * 60);

    expect(wheel(-500, false).defaultPrevented).toBe(false);
    expect(parseFloat(t.strip.style.width)).toBeCloseTo(D * PX_PER_MS * 60 + 28, 1);

    wheel(1e6);
    expect(t.strip.style.width).toBe(`${WIDTH}px`);
  });
});

describe("annotation lanes", () => {
  it("lists timed shapes topmost first with their tracking mark", async () => {
    const t = await mountTimeline();
    const labels = () => [...t.host.querySelectorAll(".bar .label")].map((l) => l.textContent);
    expect(labels()).toEqual(["Arrow", "Rectangle"]);
    const mark = () => {
      const m = t.bar("Rectangle").querySelector<HTMLElement>(".spinner, .followed");
      return m ? m.title : null;
    };
    expect(mark()).toBe("Follows the content");
    expect(t.bar("Arrow").querySelector(".spinner, .followed")).toBeNull();
    const key = trackRequestFor(RECT, t.controller.editor.measure)!.key;
    t.controller.pendingTracks.add(key);
    flushSync();
    expect(mark()).toBe("Tracking…");
    t.controller.pendingTracks.delete(key);
    t.controller.failedTracks.add(key);
    flushSync();
    expect(mark()).toBeNull();
  });

  it("moves a bar within the recording, anchor along, as one step", async () => {
    const t = await mountTimeline();
    const rect = t.bar("Rectangle");
    const before = t.steps();
    t.pointer(rect, "pointerdown", t.xAt(2000));
    t.pointer(rect, "pointermove", t.xAt(1500));
    t.pointer(rect, "pointermove", t.xAt(-3000));
    expect(rect.style.left).toBe("14px");
    expect(t.steps()).toBe(before);
    t.pointer(rect, "pointerup", t.xAt(-3000));
    expect(t.steps()).toBe(before + 1);
    expect(t.label()).toBe("Move in time");
    expect(t.controller.editor.baseDoc.shapes[0]).toMatchObject({ id: "a", time: { start: 0, end: 2000 }, anchor: 500 });

    t.drag(t.bar("Arrow"), t.xAt(5000), t.xAt(9000));
    expect(t.controller.editor.baseDoc.shapes[1]!.time).toEqual({ start: 6000, end: 8000 });
  });

  it("stretches from either grip, never below 100 ms, moving an anchor left outside into the span", async () => {
    const t = await mountTimeline();
    const arrowEnd = t.bar("Arrow").querySelector('[data-part="end"]')!;
    t.drag(arrowEnd, t.xAt(6000), t.xAt(5000), t.xAt(1000));
    expect(t.label()).toBe("Change duration");
    expect(t.controller.editor.baseDoc.shapes[1]!.time).toEqual({ start: 4000, end: 4100 });

    const rectStart = t.bar("Rectangle").querySelector('[data-part="start"]')!;
    t.drag(rectStart, t.xAt(1000), t.xAt(2000.3));
    expect(t.controller.editor.baseDoc.shapes[0]).toMatchObject({ time: { start: 2000, end: 3000 }, anchor: 2000, x: 100 });
  });

  it("selects the shape on a click and jumps to its anchor when the playhead is outside", async () => {
    const t = await mountTimeline();
    const before = t.steps();
    t.drag(t.bar("Rectangle"), t.xAt(2000), t.xAt(2000) + 2);
    expect([...t.controller.editor.selection]).toEqual(["a"]);
    expect(t.bar("Rectangle").classList.contains("selected")).toBe(true);
    expect(t.controller.src).toBe(1500);

    // Inside the span the playhead stays; without an anchor the jump goes to the start.
    t.controller.seek(2500);
    t.drag(t.bar("Rectangle"), t.xAt(1200));
    expect(t.controller.src).toBe(2500);
    t.controller.seek(7000);
    t.drag(t.bar("Arrow"), t.xAt(5000));
    expect([[...t.controller.editor.selection], t.controller.src]).toEqual([["b"], 4000]);
    expect(t.steps()).toBe(before);
  });
});

describe("transport and ruler", () => {
  it("plays and pauses, scrubs the ruler, and shows the time saved only above 250 ms", async () => {
    const t = await mountTimeline();
    const play = t.q<HTMLButtonElement>("button.play")!;
    expect([play.title, play.getAttribute("aria-label")]).toEqual(["Play (Space)", "Play"]);
    play.click();
    flushSync();
    expect(t.controller.playing).toBe(true);
    expect([play.title, play.getAttribute("aria-label")]).toEqual(["Pause (Space)", "Pause"]);

    const ruler = t.q(".ruler")!;
    t.pointer(ruler, "pointerdown", t.xAt(3000));
    expect([t.controller.playing, t.controller.src]).toEqual([false, 3000]);
    t.pointer(ruler, "pointermove", t.xAt(3000) + 2);
    expect(t.controller.src).toBe(3000);
    t.pointer(ruler, "pointermove", t.xAt(4000));
    t.pointer(ruler, "pointerup", t.xAt(4000));
    expect(ruler.getAttribute("aria-valuenow")).toBe("4000");
    // Other buttons do not scrub.
    t.pointer(ruler, "pointerdown", t.xAt(1000), { button: 2, buttons: 2 });
    expect(t.controller.src).toBe(4000);

    const ticks = [...t.host.querySelectorAll(".tick")].map((e) => e.textContent);
    expect(ticks.slice(0, 3)).toEqual(["0:00", "0:01", "0:02"]);
    const badge = () => t.q(".saved");
    expect(badge()!.title).toBe("Time removed by trimming, cuts and smart speed");
    expect(badge()!.textContent).toMatch(/^−0:0\d\.\d smart speed & cuts$/);
    // Without smart speed only cuts save time: a 250 ms cut shows nothing, 251 ms does.
    const cut = (end: number): DocOp => ({ type: "segment", id: "cut00001", after: { id: "cut00001", start: 1000, end, speed: 0 } });
    t.controller.editor.commit([{ type: "video", key: "speed", patch: { idle: false, typing: false } }], "Smart speed", true);
    t.controller.editor.commit([cut(1250)], "Cut", true);
    flushSync();
    expect(badge()).toBeNull();
    t.controller.editor.commit([cut(1251)], "Cut", true);
    flushSync();
    expect(badge()!.textContent).toBe("−0:00.3 smart speed & cuts");
  });
});
