// The tracking client over the real command wrappers and a fake native side: which requests it
// sends and cancels, how their outcomes settle, retries, stored tracks, and the export's wait.
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { AnnotationDoc, BoxShape, Shape } from "../../shared/editor/annotationModel";
import type { TextMeasurer } from "../../shared/editor/shapeGeometry";
import {
  EXPORT_CANCELLED_TEXT,
  MODEL_LOAD_FAILURE_PREFIX,
  TrackingClient,
  UNTRACKED_EXPORT_TEXT,
} from "./trackingClient.svelte";
import { trackRequestFor } from "./tracks";

const ID = "20250314-093005-042";
const measure: TextMeasurer = (text, size) => ({ w: text.length * size * 0.5, h: size });
const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };

const box = (id: string, over: Partial<BoxShape> = {}): BoxShape => ({
  id, kind: "rect", x: 100, y: 200, w: 64, h: 48, anchor: 1500, time: { start: 0, end: 5000 }, ...style, ...over,
});
/** Two shapes with one key, and two more with keys of their own. */
const twinA = box("ta");
const twinB = box("tb", { color: "#00FF00" });
const ring = box("rg", { kind: "ellipse", x: 10, y: 20, w: 30, h: 40 });
const late = box("lt", { anchor: 3000, time: { start: 2000, end: 9000 } });
const free = box("fr", { track: false });

const keyOf = (shape: Shape) => trackRequestFor(shape, measure)!.key;
const doc = (...shapes: Shape[]): AnnotationDoc => ({
  version: 1,
  background: { path: "/tmp/poster.png", width: 1920, height: 1080 },
  shapes,
  markerOrder: [],
});
const SAMPLES = [0, 0, 0, 1, 1, 1, 100, 5, 0, 1, 1, 1];

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// Lets every settled promise chain run.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

interface TrackCall {
  args: Record<string, unknown>;
  answer: Deferred<unknown>;
}

/** A client over a fake native side that holds every `video_track` until the test answers it. */
function open(...shapes: Shape[]) {
  const fake = new FakeTransport();
  const calls: TrackCall[] = [];
  fake.reply("video_track", (args) => {
    const answer = deferred<unknown>();
    calls.push({ args: args as Record<string, unknown>, answer });
    return answer.promise;
  });
  setTransport(fake);
  let stored = doc(...shapes);
  const client = new TrackingClient(ID, () => stored, measure, 10_000);
  const callsOf = (shape: Shape) => calls.filter((c) => c.args.key === keyOf(shape));
  return {
    fake,
    calls,
    client,
    callsOf,
    setDoc: (...next: Shape[]) => void (stored = doc(...next)),
    /** Answers the latest request of the shape's key. */
    answer: (shape: Shape, samples: unknown = SAMPLES) => callsOf(shape).at(-1)!.answer.resolve({ key: keyOf(shape), samples }),
    fail: (shape: Shape, error: unknown) => callsOf(shape).at(-1)!.answer.reject(error),
  };
}

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("syncTracks", () => {
  it("requests each key once, by name, with the recording id, and keeps the answer", async () => {
    const { calls, client, answer } = open(twinA, twinB, ring, free);
    client.syncTracks();
    client.syncTracks();
    expect(calls.map((c) => c.args)).toEqual([
      { id: ID, key: keyOf(twinA), anchorMs: 1500, startMs: 0, endMs: 5000, rect: { x: 100, y: 200, w: 64, h: 48 }, object: false },
      { id: ID, key: keyOf(ring), anchorMs: 1500, startMs: 0, endMs: 5000, rect: { x: 10, y: 20, w: 30, h: 40 }, object: true },
    ]);
    expect([...client.pendingTracks]).toEqual([keyOf(twinA), keyOf(ring)]);
    expect([...client.trackJobs.keys()]).toEqual([keyOf(twinA), keyOf(ring)]);

    answer(twinA);
    await settle();
    expect(client.tracks.get(keyOf(twinA))).toEqual(SAMPLES);
    expect([...client.pendingTracks]).toEqual([keyOf(ring)]);
    expect([...client.trackJobs.keys()]).toEqual([keyOf(ring)]);
    client.syncTracks();
    expect(calls).toHaveLength(2);
  });

  it("cancels a pending key the document dropped, which stays pending until it settles", async () => {
    const { fake, client, setDoc, fail } = open(twinA, ring);
    fake.reply("video_track_cancel", () => Promise.reject("no such request"));
    client.syncTracks();
    setDoc(twinA);
    client.syncTracks();
    expect(fake.argsOf("video_track_cancel")).toEqual([{ key: keyOf(ring) }]);
    expect(client.pendingTracks.has(keyOf(ring))).toBe(true);

    fail(ring, "cancelled");
    await settle();
    expect([...client.pendingTracks]).toEqual([keyOf(twinA)]);
    expect(client.tracks.has(keyOf(ring)) || client.failedTracks.has(keyOf(ring))).toBe(false);
    expect(client.trackJobs.has(keyOf(ring))).toBe(false);
  });

  it("leaves a key wanted again before its cancel settles untracked until the next sync", async () => {
    const { client, setDoc, fail, callsOf } = open(ring);
    client.syncTracks();
    setDoc();
    client.syncTracks();
    setDoc(ring);
    client.syncTracks();
    expect(callsOf(ring)).toHaveLength(1);
    fail(ring, "cancelled");
    await settle();
    expect(client.trackStatus(ring)).toBe("on");
    expect(client.tracks.has(keyOf(ring))).toBe(false);
    client.syncTracks();
    expect(callsOf(ring)).toHaveLength(2);
  });
});

describe("settling a request", () => {
  it.each(["cancelled", "Cancelled", "Tracking was CANCELLED by the user"])(
    "an error %j leaves no trace",
    async (error) => {
      const { client, fail } = open(ring);
      client.syncTracks();
      fail(ring, error);
      await settle();
      expect([client.tracks.size, client.pendingTracks.size, client.failedTracks.size, client.trackErrors.size]).toEqual([0, 0, 0, 0]);
      expect(warn).not.toHaveBeenCalled();
    },
  );

  it.each<[string, unknown, string]>([
    ["a native error text", "bad tracking range", "bad tracking range"],
    ["a thrown Error", new Error("seek video: I/O error"), "seek video: I/O error"],
    ["an answer without samples", { key: "k" }, "the tracking answer holds no list of samples"],
    ["an answer with a broken sample list", { key: "k", samples: [0, "1"] }, "the tracking answer holds no list of samples"],
  ])("%s marks the key failed and keeps its text", async (_, outcome, text) => {
    const { client, callsOf } = open(ring);
    client.syncTracks();
    const { answer } = callsOf(ring)[0]!;
    if (typeof outcome === "object" && !(outcome instanceof Error)) answer.resolve(outcome);
    else answer.reject(outcome);
    await settle();
    expect([...client.failedTracks]).toEqual([keyOf(ring)]);
    expect(client.trackErrors.get(keyOf(ring))).toBe(text);
    expect(client.pendingTracks.size + client.tracks.size + client.trackJobs.size).toBe(0);
    expect(warn).toHaveBeenCalledWith("tracking failed", expect.anything());
  });

  it("gives each shape its status from its key", async () => {
    const { client, answer, fail } = open(twinA, ring, late, free);
    client.syncTracks();
    expect([twinA, ring, late, free].map((s) => client.trackStatus(s))).toEqual(["pending", "pending", "pending", "off"]);
    answer(twinA);
    fail(ring, "bad tracking range");
    await settle();
    expect([twinA, twinB, ring, late, free].map((s) => client.trackStatus(s))).toEqual(["on", "on", "failed", "pending", "off"]);
  });
});

describe("retryTrack", () => {
  it("asks again for a key that failed", async () => {
    const { client, fail, answer, callsOf } = open(ring);
    client.syncTracks();
    fail(ring, "Object tracking failed: lost");
    await settle();
    expect(client.retryTrack(keyOf(ring))).toBeNull();
    expect(callsOf(ring)).toHaveLength(2);
    expect(client.trackStatus(ring)).toBe("pending");
    expect(client.trackErrors.has(keyOf(ring))).toBe(false);
    answer(ring);
    await settle();
    expect(client.trackStatus(ring)).toBe("on");
  });

  it("leaves a key failed whose tracker could not be loaded, and returns the error", async () => {
    const { client, fail, callsOf } = open(ring);
    const error = MODEL_LOAD_FAILURE_PREFIX + "model file missing";
    client.syncTracks();
    fail(ring, error);
    await settle();
    expect(client.retryTrack(keyOf(ring))).toBe(error);
    expect(client.retryTrack(keyOf(ring))).toBe(error);
    expect(callsOf(ring)).toHaveLength(1);
    expect(client.trackStatus(ring)).toBe("failed");
    expect(client.trackErrors.get(keyOf(ring))).toBe(error);
  });
});

describe("loadTracks", () => {
  it("puts the stored tracks in place, so they are not requested again", () => {
    const { client, calls } = open(twinA, ring);
    client.loadTracks({ [keyOf(twinA)]: SAMPLES, "v1:old": [0, 0, 0, 1, 1, 1] });
    expect([...client.tracks.keys()]).toEqual([keyOf(twinA), "v1:old"]);
    client.syncTracks();
    expect(calls.map((c) => c.args.key)).toEqual([keyOf(ring)]);
  });

  it("leaves out an entry that is no list of numbers, which is then tracked anew", () => {
    const { client, calls } = open(twinA, ring);
    client.loadTracks({ [keyOf(twinA)]: "garbage", [keyOf(ring)]: [0, null, 0, 1, 1, 1] });
    expect(client.tracks.size).toBe(0);
    client.syncTracks();
    expect(calls).toHaveLength(2);
  });

  it.each([null, undefined])("takes %s as no stored tracks", (stored) => {
    const { client } = open();
    client.loadTracks(stored);
    expect(client.tracks.size).toBe(0);
  });

  it.each([[[1, 2]], ["tracks"], [7]])("refuses %j", (stored) => {
    const { client } = open();
    expect(() => client.loadTracks(stored)).toThrow('the edit document\'s "tracks" is not an object');
  });
});

/** The abort listeners the signal still holds. */
function watchListeners(signal: AbortSignal) {
  const live = new Set<unknown>();
  let added = 0;
  const add = signal.addEventListener.bind(signal);
  const remove = signal.removeEventListener.bind(signal);
  vi.spyOn(signal, "addEventListener").mockImplementation((type, listener, options) => {
    added += 1;
    live.add(listener);
    add(type, listener, options);
  });
  vi.spyOn(signal, "removeEventListener").mockImplementation((type, listener, options) => {
    live.delete(listener);
    remove(type, listener, options);
  });
  return { live, added: () => added };
}

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("the promise resolved");
}

const isExportCancelled = (error: unknown) =>
  error instanceof DOMException && error.name === "AbortError" && error.message === EXPORT_CANCELLED_TEXT;

describe("tracksForExport", () => {
  it("starts what is missing, waits for what runs, and returns every key's samples", async () => {
    const { client, calls, answer } = open(twinA, ring);
    client.syncTracks();
    const kept = box("kp", { x: 400 });
    client.loadTracks({ [keyOf(kept)]: [1, 2, 3, 1, 1, 1] });
    const abort = new AbortController();
    const listeners = watchListeners(abort.signal);
    const result = client.tracksForExport(doc(twinA, twinB, kept, ring, late, free), abort.signal);
    expect(calls.map((c) => c.args.key)).toEqual([keyOf(twinA), keyOf(ring), keyOf(late)]);
    let done = false;
    void result.then(() => (done = true));
    answer(twinA);
    answer(late);
    await settle();
    expect(done).toBe(false);
    answer(ring, [0, 9, 9, 1, 1, 1]);
    const tracks = await result;
    expect(tracks).toBeInstanceOf(Map);
    expect(tracks).not.toBe(client.tracks);
    expect([...tracks]).toEqual([
      [keyOf(twinA), SAMPLES],
      [keyOf(kept), [1, 2, 3, 1, 1, 1]],
      [keyOf(ring), [0, 9, 9, 1, 1, 1]],
      [keyOf(late), SAMPLES],
    ]);
    expect(listeners.added()).toBeGreaterThan(0);
    expect(listeners.live.size).toBe(0);
  });

  it("answers a document without followed shapes at once", async () => {
    const { client, calls } = open();
    expect((await client.tracksForExport(doc(free), new AbortController().signal)).size).toBe(0);
    expect(calls).toHaveLength(0);
  });

  it("throws Export cancelled for a signal aborted before it starts, yet starts the requests", async () => {
    const { client, calls } = open();
    const abort = new AbortController();
    abort.abort();
    const listeners = watchListeners(abort.signal);
    expect(isExportCancelled(await rejection(client.tracksForExport(doc(ring), abort.signal)))).toBe(true);
    expect(calls).toHaveLength(1);
    expect(listeners.live.size).toBe(0);
  });

  it("throws Export cancelled when aborted while it waits; the request goes on and still fills tracks", async () => {
    const { client, answer } = open();
    const abort = new AbortController();
    const listeners = watchListeners(abort.signal);
    const result = rejection(client.tracksForExport(doc(ring), abort.signal));
    await settle();
    abort.abort();
    expect(isExportCancelled(await result)).toBe(true);
    expect(listeners.live.size).toBe(0);
    expect(client.pendingTracks.has(keyOf(ring))).toBe(true);
    answer(ring);
    await settle();
    expect(client.tracks.get(keyOf(ring))).toEqual(SAMPLES);
  });

  it("refuses when a key failed, before or while it waits, and does not ask for a failed key again", async () => {
    const { client, fail, answer, callsOf } = open(ring);
    client.syncTracks();
    fail(ring, "bad tracking range");
    await settle();
    const before = await rejection(client.tracksForExport(doc(ring), new AbortController().signal));
    expect((before as Error).message).toBe(UNTRACKED_EXPORT_TEXT);
    expect(callsOf(ring)).toHaveLength(1);

    const during = rejection(client.tracksForExport(doc(twinA, late), new AbortController().signal));
    answer(twinA);
    fail(late, "Object tracking failed: lost");
    expect(((await during) as Error).message).toBe(UNTRACKED_EXPORT_TEXT);
  });

  it("asks anew for a key whose cancelled request settles with neither samples nor failure", async () => {
    const { client, setDoc, fail, answer, callsOf } = open(ring);
    client.syncTracks();
    setDoc();
    client.syncTracks();
    setDoc(ring);
    const result = client.tracksForExport(doc(ring), new AbortController().signal);
    expect(callsOf(ring)).toHaveLength(1);
    fail(ring, "cancelled");
    await settle();
    expect(callsOf(ring)).toHaveLength(2);
    expect(client.pendingTracks.has(keyOf(ring))).toBe(true);
    answer(ring);
    expect([...(await result)]).toEqual([[keyOf(ring), SAMPLES]]);
  });
});
