// The controller's loading and serialising of the edit document, and the playback of the master
// over a fake media element and a fake animation-frame clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AnnotationDoc, BoxShape, Shape, SpeedSegment } from "../../shared/editor/annotationModel";
import { historyToJSON, type StoredHistory } from "../../shared/editor/historyTree";
import { OUTPUT_FRAME_MS, RECORDING_FRAME_RATE } from "./recordingFormat";
import { emptyRecordingEvents, TYPING_PAUSE_SPEED, type KeyEvent, type RecordingEvents } from "./timeWarp";
import { trackRequestFor } from "./tracks";
import type { TrackingCommands } from "./trackingClient.svelte";
import {
  MAX_DRIFT_MS,
  MAX_MEDIA_SPEED,
  MAX_TICK_MS,
  MIN_PICTURE_MS,
  parseEditDocument,
  VideoEditorController,
  type FrameClock,
  type PlaybackElement,
} from "./videoEditorController.svelte";
import type { VideoProject, VideoSessionController } from "./videoEditorSession";
import { defaultVideoSettings } from "./videoSettings";

// Checked when the types are: the real element plays, and the session can own this controller.
const fits: [HTMLVideoElement extends PlaybackElement ? 1 : 0, VideoEditorController extends VideoSessionController ? 1 : 0] = [1, 1];
void fits;

const D = 10_000;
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
const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const rect = (id: string, over: Partial<BoxShape> = {}): BoxShape => ({
  id, kind: "rect", x: 100, y: 200, w: 64, h: 48, ...style, ...over,
});
const followed = (id: string, x = 100): BoxShape => rect(id, { x, anchor: 1500, time: { start: 0, end: 5000 } });
const doc = (shapes: Shape[] = [], video?: unknown): AnnotationDoc =>
  ({
    version: 1,
    background: { path: "/elsewhere/old.png", width: 10, height: 10 },
    shapes,
    markerOrder: [],
    ...(video === undefined ? {} : { video }),
  }) as AnnotationDoc;
const measure = (text: string, size: number) => ({ w: text.length * size * 0.5, h: size });
const keyOf = (shape: Shape) => trackRequestFor(shape, measure)!.key;

/** A media element that plays on only when the test lets wall time pass. */
class FakeVideo implements PlaybackElement {
  playbackRate = 1;
  paused = true;
  refuse = false;
  plays = 0;
  /** Seeks stay under way until settle(), answering the time from before them meanwhile. */
  slowSeeks = false;
  seeking = false;
  /** Where the media ends, s. */
  end = Infinity;
  /** Played into its end, as WebKit's player does a seek then stays under way for good, until load(). */
  stuck = false;
  loads = 0;
  /** Every time set from outside, ms. */
  readonly seeks: number[] = [];
  readonly listeners = new Map<string, Set<() => void>>();
  #seconds = 0;
  #target = 0;

  get currentTime(): number {
    return this.#seconds;
  }
  set currentTime(seconds: number) {
    this.seeks.push(seconds * 1000);
    if (this.slowSeeks || this.stuck) {
      this.seeking = true;
      this.#target = seconds;
    } else {
      this.#seconds = seconds;
    }
  }
  get duration(): number {
    return this.end;
  }
  get ended(): boolean {
    return !this.seeking && this.#seconds >= this.end;
  }
  settle(): void {
    if (this.stuck) return;
    if (this.seeking) this.#seconds = this.#target;
    this.seeking = false;
  }
  get ms(): number {
    return this.#seconds * 1000;
  }
  play(): Promise<void> {
    this.plays += 1;
    if (this.refuse) return Promise.reject(new DOMException("play() was refused", "NotAllowedError"));
    this.paused = false;
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
  }
  load(): void {
    this.loads += 1;
    this.stuck = false;
    this.seeking = false;
    this.paused = true;
    this.#seconds = 0;
  }
  run(ms: number): void {
    if (this.paused || this.seeking) return;
    this.#seconds = Math.min(this.end, this.#seconds + (ms * this.playbackRate) / 1000);
    if (this.#seconds >= this.end) {
      this.paused = true;
      this.stuck = true;
      this.emit("ended");
    }
  }
  /** Lets the element drift without a seek being recorded. */
  drift(ms: number): void {
    this.#seconds += ms / 1000;
  }
  addEventListener(type: string, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }
  emit(type: string): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }
}

/** Animation frames that run only when the test lets one pass. */
class FakeFrames implements FrameClock {
  time = 5000;
  readonly pending = new Map<number, (now: number) => void>();
  #next = 1;

  now(): number {
    return this.time;
  }
  request(tick: (now: number) => void): number {
    this.pending.set(this.#next, tick);
    return this.#next++;
  }
  cancel(handle: number): void {
    this.pending.delete(handle);
  }
  /** ms of wall time pass (the element playing on), then the next frame runs. */
  frame(ms: number, video?: FakeVideo): void {
    this.time += ms;
    video?.run(ms);
    const ticks = [...this.pending.values()];
    this.pending.clear();
    for (const tick of ticks) tick(this.time);
  }
}

const noTracking: TrackingCommands = {
  videoTrack: () => new Promise(() => {}),
  videoTrackCancel: async () => null,
};

interface Setup {
  segments?: SpeedSegment[];
  trim?: { start: number; end: number };
  events?: RecordingEvents;
}

/** A loaded controller over a fake element; smart speed is off unless the events ask for typing. */
function open(setup: Setup = {}) {
  const frames = new FakeFrames();
  const video = new FakeVideo();
  const c = new VideoEditorController(PROJECT, setup.events ?? emptyRecordingEvents(640, 480, D), {
    clock: frames,
    commands: noTracking,
  });
  const settings = defaultVideoSettings(D);
  settings.speed = { ...settings.speed, idle: false, typing: setup.events !== undefined };
  if (setup.trim) settings.trim = setup.trim;
  if (setup.segments) settings.segments = setup.segments;
  c.load({ doc: doc([], settings), history: null, tracks: {} });
  const detach = c.attach(video);
  video.seeks.length = 0;
  return { c, video, frames, detach };
}

const seg = (start: number, end: number, speed: number): SpeedSegment => ({ id: `s${start}`, start, end, speed });

describe("load", () => {
  it.each([
    ["no edit document", null],
    ["an edit document of zero bytes", ""],
  ])("%s gives one Capture node with default settings over the poster", (_, stored) => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    c.load(stored);
    const nodes = [...c.editor.history.nodes.values()];
    expect(nodes.map((n) => n.label)).toEqual(["Capture"]);
    expect(c.editor.baseDoc).toEqual({
      version: 1,
      background: { path: PROJECT.posterPath, width: 640, height: 480 },
      shapes: [],
      markerOrder: [],
      video: defaultVideoSettings(D),
    });
    expect(c.settings.trim).toEqual({ start: 0, end: D });
  });

  it("completes stored settings group by group and puts the project's duration in every node", () => {
    const stored = {
      ...defaultVideoSettings(4000),
      trim: { start: 500, end: 12_000 },
      cursor: { show: false, size: 2, smoothing: "silky" },
      keys: undefined,
    };
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    const older = { ...stored, durationMs: 3000 };
    const history: StoredHistory = {
      rootId: "r",
      currentId: "n1",
      nodes: {
        r: { id: "r", parentId: null, childIds: ["n1"], ops: [], doc: doc([], older), label: "Capture", at: 1 },
        n1: { id: "n1", parentId: "r", childIds: [], ops: [], doc: doc([rect("a")], stored), label: "Add Rectangle", at: 2 },
      },
    };
    c.load(JSON.stringify({ doc: doc([rect("a")], stored), history, tracks: {} }));

    const v = c.settings;
    expect(v.durationMs).toBe(D);
    expect(v.keys).toEqual(defaultVideoSettings(D).keys);
    expect(v.cursor).toEqual({ show: false, size: 2, smoothing: "silky", hideWhenIdle: true, trail: false });
    expect(v.trim).toEqual({ start: 500, end: 12_000 });
    for (const node of c.editor.history.nodes.values()) expect(node.doc.video!.durationMs).toBe(D);
    // The stored history wins; its nodes keep their own backgrounds.
    expect(c.editor.history.currentId).toBe("n1");
    expect(c.editor.baseDoc.background).toEqual({ path: "/elsewhere/old.png", width: 10, height: 10 });
  });

  it("without a stored history starts one from the stored document over the project's poster", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    const text = { ...rect("t"), kind: "text", text: "Hi", fontSize: 20 } as unknown as Shape;
    c.load({ doc: { ...doc([rect("a"), text]), markerOrder: undefined } as unknown as AnnotationDoc, history: null, tracks: {} });
    expect([...c.editor.history.nodes.values()].map((n) => n.label)).toEqual(["Capture"]);
    expect(c.editor.baseDoc.background.path).toBe(PROJECT.posterPath);
    expect(c.editor.baseDoc.shapes.map((s) => s.id)).toEqual(["a", "t"]);
    // Repaired on the way in: the text gets its font.
    expect(c.editor.baseDoc.shapes[1]).toMatchObject({ fontFamily: expect.any(String), bold: false });
    expect(c.editor.baseDoc.markerOrder).toEqual([]);
  });

  it("puts the stored tracks into the tracks", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    c.load({ doc: doc([followed("a")]), history: null, tracks: { "v2:screen:0:0,0,1,1:0-1": [0, 1, 2, 1, 1, 1] } });
    expect([...c.tracks]).toEqual([["v2:screen:0:0,0,1,1:0-1", [0, 1, 2, 1, 1, 1]]]);
  });

  it.each([
    ["text that is not JSON", "{doc:", /not JSON/],
    ["a JSON value that is no object", "[]", /not an object/],
    ["an object without doc", "{}", /no annotation document/],
    ["a doc without shapes", '{"doc":{"version":1}}', /no annotation document/],
    ["a doc whose markerOrder is no list", '{"doc":{"shapes":[],"markerOrder":3}}', /markerOrder/],
    ["settings that are no object", '{"doc":{"shapes":[],"video":7}}', /video settings/],
    ["tracks that are no object", '{"doc":{"shapes":[]},"tracks":[1]}', /tracks/],
  ])("throws on %s and leaves the editor as it was", (_, text, error) => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    const before = c.editor.history;
    expect(() => c.load(text)).toThrow(error);
    expect(c.editor.history).toBe(before);
    expect(c.tracks.size).toBe(0);
  });

  it("parseEditDocument counts a missing file and zero bytes as none", () => {
    expect(parseEditDocument(null)).toBeNull();
    expect(parseEditDocument("")).toBeNull();
    expect(parseEditDocument('{"doc":{"shapes":[]}}')).toEqual({ doc: { shapes: [] } });
  });
});

describe("serialize", () => {
  it("writes compact JSON with doc, history and tracks in that order, and reads back to the same text", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D), { commands: noTracking });
    c.load(null);
    c.editor.commit([{ type: "add", index: 0, shape: rect("a") }], "Add Rectangle", true);
    const text = c.serialize();
    expect(text).not.toMatch(/\n|": /);
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(["doc", "history", "tracks"]);
    expect(parsed.doc).toEqual(c.editor.baseDoc);
    expect(parsed.history).toEqual(JSON.parse(JSON.stringify(historyToJSON(c.editor.history))));

    const again = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D));
    again.load(text);
    expect(again.serialize()).toBe(text);
  });

  it("keeps the tracks of shapes in any history node, an undone branch included, and drops the others", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D), { commands: noTracking });
    c.editor.measure = measure;
    const kept = followed("a", 100);
    const undone = followed("b", 300);
    const orphan = followed("c", 500);
    c.load({
      doc: doc([]),
      history: null,
      tracks: { [keyOf(orphan)]: [0, 9, 9, 1, 1, 1], [keyOf(undone)]: [0, 2, 0, 1, 1, 1], [keyOf(kept)]: [0, 1, 0, 1, 1, 1] },
    });
    c.editor.commit([{ type: "add", index: 0, shape: kept }], "Add", true);
    c.editor.commit([{ type: "add", index: 1, shape: undone }], "Add", true);
    c.editor.undo();
    expect(c.editor.baseDoc.shapes.map((s) => s.id)).toEqual(["a"]);

    const tracks = JSON.parse(c.serialize()).tracks;
    // In the map's order: the stored order.
    expect(Object.keys(tracks)).toEqual([keyOf(undone), keyOf(kept)]);
    expect(tracks[keyOf(kept)]).toEqual([0, 1, 0, 1, 1, 1]);
  });

  it("stores shapes in their stored form, not as shown at the playhead", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D), { commands: noTracking });
    c.editor.measure = measure;
    const shape = followed("a");
    c.load({ doc: doc([shape]), history: null, tracks: { [keyOf(shape)]: [0, 40, 0, 1, 1, 1] } });
    c.seek(1000);
    expect(c.editor.doc.shapes[0]).toMatchObject({ x: 140 });
    expect(JSON.parse(c.serialize()).doc.shapes[0]).toMatchObject({ x: 100 });
  });
});

describe("seek and step", () => {
  it.each([
    [-50, 0],
    [2500.5, 2500.5],
    [D + 1, D],
    [Infinity, D],
  ])("seek(%s) puts the playhead and the element at %s", (t, expected) => {
    const { c, video } = open();
    c.seek(t);
    expect(c.src).toBe(expected);
    expect(video.seeks).toEqual([expected]);
  });

  it("refuses a time that is not a number and keeps the playhead", () => {
    const { c, video } = open();
    c.seek(1200);
    expect(() => c.seek(Number.NaN)).toThrow(RangeError);
    expect(() => c.step(0.5)).toThrow(RangeError);
    expect([c.src, video.ms]).toEqual([1200, 1200]);
  });

  it.each([
    ["forward at 1×", 1000, 1, 1000 + OUTPUT_FRAME_MS],
    ["backward at 1×", 1000, -1, 1000 - OUTPUT_FRAME_MS],
    ["forward in a 2× stretch", 4000, 1, 4000 + 2 * OUTPUT_FRAME_MS],
    ["backward over a cut", 3000, -1, 2000 - OUTPUT_FRAME_MS],
    ["backward from the start", 0, -1, 0],
  ])("step moves one output frame %s", (_, from, n, to) => {
    const { c, frames, video } = open({ segments: [seg(2000, 3000, 0), seg(4000, 6000, 2)] });
    c.seek(from);
    c.play();
    c.step(n);
    expect(c.src).toBeCloseTo(to, 6);
    expect([c.playing, video.paused, frames.pending.size]).toEqual([false, true, 0]);
  });
});

describe("play", () => {
  it.each([
    ["at the end of the kept range", 8000, 1000],
    ["1 ms before it", 7999, 1000],
    ["half a millisecond before it", 7999.5, 1000],
    ["2 ms before it", 7998, 7998],
    ["inside a user cut", 2500, 3000],
    ["at the start of a user cut", 2000, 3000],
  ])("%s starts from the right moment", (_, from, start) => {
    const { c, video, frames } = open({ trim: { start: 1000, end: 8000 }, segments: [seg(2000, 3000, 0)] });
    c.seek(from);
    c.play();
    expect(c.src).toBe(start);
    expect(c.playing).toBe(true);
    frames.frame(16, video);
    expect(video.paused).toBe(false);
    expect(c.src).toBeGreaterThanOrEqual(start);
  });

  it("does nothing without an element or when already playing", () => {
    const { c, frames, detach } = open();
    c.play();
    c.play();
    expect(frames.pending.size).toBe(1);
    detach();
    c.play();
    expect([c.playing, frames.pending.size]).toEqual([false, 0]);
  });

  it("toggle plays and pauses; pause cancels the pending frame", () => {
    const { c, frames, video } = open();
    c.toggle();
    frames.frame(16, video);
    expect([c.playing, video.paused, frames.pending.size]).toEqual([true, false, 1]);
    c.toggle();
    expect([c.playing, video.paused, frames.pending.size]).toEqual([false, true, 0]);
    const at = c.src;
    frames.frame(16, video);
    expect(c.src).toBe(at);
  });
});

describe("the playback tick", () => {
  it("at 1× follows the element, which plays natively", () => {
    const { c, video, frames } = open();
    c.play();
    for (let i = 0; i < 3; i++) frames.frame(20, video);
    expect(video.playbackRate).toBe(1);
    // The first frame starts the element; it has played two frames since.
    expect(c.src).toBeCloseTo(40, 6);
    expect(video.seeks).toEqual([]);
  });

  it.each([2, 4, 8, MAX_MEDIA_SPEED])("plays a %s× stretch at that rate on the element, at 60 frames a second", (speed) => {
    const { c, video, frames } = open({ segments: [seg(1000, 9000, speed)] });
    c.seek(1000);
    c.play();
    video.seeks.length = 0;
    frames.frame(16, video);
    expect([video.playbackRate, video.paused]).toEqual([speed, false]);
    // At 16× one frame plays 267 ms, more than the drift allowed: the element is still not seeked back.
    for (let i = 0; i < 5; i++) frames.frame(1000 / 60, video);
    expect(c.src).toBeCloseTo(1000 + (5000 / 60) * speed, 6);
    expect(video.seeks).toEqual([]);
  });

  it.each([MAX_MEDIA_SPEED + 0.5, 20, 1000])("drives a %s× stretch by seeking a paused element", (speed) => {
    const { c, video, frames } = open({ segments: [seg(1000, 9000, speed)] });
    c.seek(1000);
    c.play();
    video.seeks.length = 0;
    frames.frame(5, video);
    const expected = Math.min(9000, 1000 + 5 * speed);
    expect(c.src).toBeCloseTo(expected, 6);
    expect(video.paused).toBe(true);
    expect(video.seeks.at(-1)).toBeCloseTo(expected, 6);
    expect(video.plays).toBe(0);
  });

  it("pauses a playing element when a seeking stretch begins", () => {
    const { c, video, frames } = open({ segments: [seg(1020, 9000, 100)] });
    c.seek(1000);
    c.play();
    frames.frame(16, video);
    frames.frame(16, video);
    frames.frame(16, video);
    expect([video.paused, c.src]).toEqual([false, 1032]);
    frames.frame(16, video);
    expect(video.paused).toBe(true);
    expect(c.src).toBe(1032 + 16 * 100);
  });

  it(`advances at most ${MAX_TICK_MS} ms of wall time in one tick`, () => {
    const { c, video, frames } = open({ segments: [seg(1000, 9000, 20)] });
    c.seek(1000);
    c.play();
    frames.frame(5000);
    expect(c.src).toBe(1000 + MAX_TICK_MS * 20);
  });

  it("in a typing pause played at 1000× moves dt × 1000 per frame and never past the pause", () => {
    const key = (t: number, ch: string): KeyEvent => ({
      t, key: ch.toUpperCase(), text: ch, ctrl: false, alt: false, shift: false, win: false, repeat: false,
    });
    const events = { ...emptyRecordingEvents(640, 480, D), keys: [key(1000, "a"), key(1400, "b"), key(1800, "c")] };
    const { c, video, frames } = open({ events });
    const pause = c.warp.segmentAt(1200);
    expect([pause.kind, pause.speed]).toEqual(["typing", TYPING_PAUSE_SPEED]);
    c.seek(1200);
    c.play();
    frames.frame(0.1, video);
    expect(c.src).toBeCloseTo(1300, 6);
    frames.frame(0.1, video);
    expect(c.src).toBeCloseTo(1400, 6);
    frames.frame(0.1, video);
    expect(c.src).toBe(pause.end);
    expect(video.paused).toBe(true);
    // The next stretch plays at 1×.
    frames.frame(10, video);
    expect([video.paused, video.playbackRate]).toEqual([false, 1]);
  });

  it("skips a cut, however short, by seeking over it", () => {
    const { c, video, frames } = open({ segments: [seg(2000, 2100, 0)] });
    c.seek(1990);
    c.play();
    frames.frame(16, video);
    frames.frame(16, video);
    video.seeks.length = 0;
    expect(c.src).toBeGreaterThan(2000);
    frames.frame(16, video);
    expect(video.seeks).toEqual([2100]);
    expect(c.src).toBeGreaterThanOrEqual(2100);
  });

  it("skips a run of cuts at once", () => {
    const { c, video, frames } = open({ segments: [seg(2000, 3000, 0), seg(3000, 4000, 0)] });
    c.seek(1995);
    c.play();
    for (let i = 0; i < 3; i++) frames.frame(16, video);
    expect(c.src).toBeGreaterThanOrEqual(4000);
    expect(c.src).toBeLessThan(4100);
  });

  it(`seeks the element back only when it drifts more than ${MAX_DRIFT_MS} ms; the playhead never moves back`, () => {
    const { c, video, frames } = open();
    c.seek(3000);
    c.play();
    frames.frame(16, video);
    video.seeks.length = 0;
    const at = c.src;
    video.drift(-MAX_DRIFT_MS + 10);
    frames.frame(16, video);
    expect(video.seeks).toEqual([]);
    expect(c.src).toBe(at);
    video.drift(MAX_DRIFT_MS + 300);
    frames.frame(16, video);
    expect(video.seeks).toEqual([at]);
  });

  it("stops at the end of the kept range, with playhead and element there", () => {
    const { c, video, frames } = open({ trim: { start: 0, end: 5000 } });
    c.seek(4990);
    c.play();
    frames.frame(16, video);
    frames.frame(16, video);
    expect([c.playing, c.src, video.ms, video.paused, frames.pending.size]).toEqual([false, 5000, 5000, true, 0]);
  });

  it("plays again from the start of the kept range after the end, while the element still answers the end", () => {
    const { c, video, frames } = open({ trim: { start: 1000, end: 5000 } });
    video.slowSeeks = true;
    c.seek(4990);
    video.settle();
    c.play();
    frames.frame(16, video);
    frames.frame(16, video);
    expect([c.playing, c.src]).toEqual([false, 5000]);
    video.settle();
    c.play();
    expect(c.src).toBe(1000);
    expect(video.seeking).toBe(true);
    frames.frame(16, video);
    frames.frame(16, video);
    expect([c.playing, c.src]).toEqual([true, 1000]);
    video.settle();
    for (let i = 0; i < 3; i++) frames.frame(16, video);
    expect(c.playing).toBe(true);
    expect(c.src).toBeGreaterThan(1000);
    expect(c.src).toBeLessThan(1100);
  });

  it("stops at the end of the kept range when the media ends before it, the element short of its end", () => {
    const { c, video, frames } = open();
    video.end = 9.9;
    c.seek(9800);
    c.play();
    for (let i = 0; i < 12; i++) frames.frame(16, video);
    expect([c.playing, c.src, frames.pending.size]).toEqual([false, D, 0]);
    // The element, which played into its end, is loaded anew and waits short of that end.
    expect([video.loads, video.seeking]).toEqual([1, false]);
    expect(video.ms).toBeCloseTo(9900 - OUTPUT_FRAME_MS / 2, 6);
    expect(video.ended).toBe(false);
    // Home then shows the start, and the element is not loaded again.
    c.seek(0);
    expect([video.loads, video.seeking, video.ms]).toEqual([1, false, 0]);
  });

  it.each([
    [1, 1000 / 60, RECORDING_FRAME_RATE],
    [4, 1000 / 60, RECORDING_FRAME_RATE],
    [1, OUTPUT_FRAME_MS, RECORDING_FRAME_RATE],
  ])("at %s× and ticks %s ms apart moves the picture to each new recorded frame, %s a second at most", (speed, every, most) => {
    const frameTimes = Array.from({ length: 300 }, (_, i) => [(i * 1000) / RECORDING_FRAME_RATE, 0]).flat();
    const events = { ...emptyRecordingEvents(640, 480, D), frames: frameTimes };
    const { c, video, frames } = open({ events, segments: speed === 1 ? [] : [seg(0, D, speed)] });
    const pictures: number[] = [];
    c.play();
    for (let t = 0; t < 2000; t += every) {
      frames.frame(every, video);
      if (pictures.at(-1) !== c.picture) pictures.push(c.picture);
    }
    // Each new picture is the recorded frame at the playhead then.
    expect(c.picture).toBe(c.frameIndexAt(c.src));
    expect(pictures.length).toBeLessThanOrEqual((most * 2000) / 1000 + 1);
    expect(pictures.length).toBeGreaterThanOrEqual(speed === 1 ? 50 : (1000 / Math.max(every, MIN_PICTURE_MS)) * 2 * 0.45);
    for (let i = 1; i < pictures.length; i++) expect(pictures[i]!).toBeGreaterThan(pictures[i - 1]!);
  });

  it("stops at once when everything after the playhead is cut", () => {
    const { c, video, frames } = open({ trim: { start: 0, end: 5000 } });
    c.seek(4998);
    c.play();
    // The playhead went past the end in the meantime, as a slow page may let it.
    c.src = 6000;
    frames.frame(16, video);
    expect([c.playing, c.src, video.plays]).toEqual([false, 5000, 0]);
  });

  // A refusal left unhandled would fail the run: Vitest reports unhandled rejections as errors.
  it("ignores an element that refuses to play and asks it again on the next frame", async () => {
    const { c, video, frames } = open();
    video.refuse = true;
    c.play();
    frames.frame(16, video);
    frames.frame(16, video);
    expect([video.plays, c.playing, c.src]).toEqual([2, true, 0]);
    video.refuse = false;
    frames.frame(16, video);
    frames.frame(16, video);
    expect(c.src).toBeCloseTo(16, 6);
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});

describe("attach", () => {
  it("raises frame on seeked and loadeddata until detached, and the detach pauses", () => {
    const { c, video, frames, detach } = open();
    video.emit("loadeddata");
    video.emit("seeked");
    expect(c.frame).toBe(2);
    c.play();
    detach();
    video.emit("seeked");
    expect([c.frame, c.video, c.playing, video.paused, frames.pending.size]).toEqual([2, null, false, true, 0]);
  });

  it("detaching an element replaced since leaves the new one attached", () => {
    const { c, detach } = open();
    const next = new FakeVideo();
    c.attach(next);
    c.play();
    detach();
    expect([c.video, c.playing]).toEqual([next, true]);
  });
});

describe("tracking members", () => {
  let calls: unknown[][];
  let commands: TrackingCommands;
  beforeEach(() => {
    calls = [];
    commands = {
      videoTrack: (...args: unknown[]) => {
        calls.push(args);
        return Promise.reject("Could not load the object tracker: model file missing");
      },
      videoTrackCancel: async () => null,
    };
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it("asks for the tracks of the stored document with the project's id and keeps a model failure's text", async () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D), { commands });
    c.editor.measure = measure;
    const shape = followed("a");
    c.load({ doc: doc([shape]), history: null, tracks: {} });
    c.syncTracks();
    expect(calls.map((a) => a.slice(0, 2))).toEqual([[PROJECT.id, keyOf(shape)]]);
    expect([...c.pendingTracks]).toEqual([keyOf(shape)]);
    await c.trackJobs.get(keyOf(shape));
    expect([...c.failedTracks]).toEqual([keyOf(shape)]);
    expect(c.trackStatus(shape)).toBe("failed");
    expect(c.retryTrack(keyOf(shape))).toMatch(/model file missing/);
    expect(calls).toHaveLength(1);
  });

  it("uses the measurer the editor has at the time of use", () => {
    const c = new VideoEditorController(PROJECT, emptyRecordingEvents(640, 480, D), { commands });
    const text = { ...followed("t"), kind: "text", text: "Hello", fontSize: 20, fontFamily: "Sans" } as unknown as Shape;
    c.load({ doc: doc([text]), history: null, tracks: {} });
    c.editor.measure = measure;
    c.syncTracks();
    expect(calls.map((a) => a[1])).toEqual([keyOf(text)]);
  });
});
