// What follows what in the controller: derived values rebuilt only when their inputs change, and
// the editor's view following the playhead and the tracks. Runes must track here.
import { flushSync } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import type { AnnotationDoc, BoxShape, DocOp, Shape } from "../../shared/editor/annotationModel";
import { emptyRecordingEvents, type KeyEvent } from "./timeWarp";
import { trackRequestFor } from "./tracks";
import { VideoEditorController } from "./videoEditorController.svelte";
import type { VideoProject } from "./videoEditorSession";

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
const doc = (shapes: Shape[]): AnnotationDoc => ({
  version: 1,
  background: { path: PROJECT.posterPath, width: 640, height: 480 },
  shapes,
  markerOrder: [],
});
const key = (t: number, ch: string, ctrl = false): KeyEvent => ({
  t, key: ch.toUpperCase(), text: ctrl ? null : ch, ctrl, alt: false, shift: false, win: false, repeat: false,
});
const commands = { videoTrack: () => new Promise<never>(() => {}), videoTrackCancel: async () => null };

function open(shapes: Shape[] = []) {
  const events = { ...emptyRecordingEvents(640, 480, D), keys: [key(1000, "a"), key(1400, "b"), key(1800, "c"), key(6000, "s", true)] };
  const c = new VideoEditorController(PROJECT, events, { commands });
  c.load({ doc: doc(shapes), history: null, tracks: {} });
  return c;
}
const patch = (key: "cursor" | "keys" | "trim" | "tracking", value: Record<string, unknown>): DocOp => ({
  type: "video", key, patch: value,
});

let stop = () => {};
afterEach(() => stop());

describe("derived members", () => {
  it("rebuild warp, cursor, keys and effects only when what they are built from changes", () => {
    const c = open();
    const runs = { warp: 0, cursor: 0, keys: 0, effects: 0, out: 0 };
    stop = $effect.root(() => {
      $effect(() => void (c.warp, runs.warp++));
      $effect(() => void (c.cursor, runs.cursor++));
      $effect(() => void (c.keys, runs.keys++));
      $effect(() => void (c.effects, runs.effects++));
      $effect(() => void (c.out, runs.out++));
    });
    flushSync();
    const seen = () => ({ ...runs });
    let before = seen();
    const changed = (what: () => void) => {
      what();
      flushSync();
      const now = seen();
      const moved = (Object.keys(now) as (keyof typeof runs)[]).filter((k) => now[k] !== before[k]);
      before = now;
      return moved;
    };

    expect(changed(() => c.seek(2500))).toEqual(["out"]);
    expect(changed(() => c.editor.commit([{ type: "add", index: 0, shape: rect("a") }], "Add", true))).toEqual([]);
    expect(changed(() => c.editor.commit([patch("cursor", { size: 2 })], "Cursor size", true))).toEqual(["effects"]);
    expect(changed(() => c.editor.commit([patch("cursor", { smoothing: "off" })], "Smoothing", true))).toEqual([
      "cursor",
      "effects",
    ]);
    expect(changed(() => c.editor.commit([patch("keys", { mode: "all" })], "Keys", true))).toEqual(["keys", "effects"]);
    expect(changed(() => c.editor.commit([patch("trim", { start: 3000 })], "Trim", true))).toEqual([
      "warp",
      "effects",
      "out",
    ]);
    expect(c.effects).toEqual({ events: c.events, settings: c.settings, warp: c.warp, cursor: c.cursor, keys: c.keys });
    expect(c.settings.cursor.size).toBe(2);
    expect(c.out).toBe(0);
  });

  it("follow new events", () => {
    const c = open();
    const warp = c.warp;
    expect(c.keys.length).toBeGreaterThan(0);
    c.events = emptyRecordingEvents(640, 480, D);
    expect(c.keys).toEqual([]);
    expect(c.warp).not.toBe(warp);
  });
});

describe("the editor's view", () => {
  const measure = (text: string, size: number) => ({ w: text.length * size * 0.5, h: size });

  it("shows the stored document at the playhead and follows tracks as they arrive", () => {
    const timed = rect("timed", { time: { start: 2000, end: 4000 } });
    const tracked = rect("tracked", { anchor: 1500, time: { start: 0, end: 5000 } });
    const c = open([timed, tracked]);
    c.editor.measure = measure;
    let shown: string[] = [];
    stop = $effect.root(() => {
      $effect(() => {
        shown = c.editor.doc.shapes.map((s) => `${s.id}@${(s as BoxShape).x}`);
      });
    });
    flushSync();
    expect(shown).toEqual(["tracked@100"]);
    c.seek(2000);
    flushSync();
    expect(shown).toEqual(["timed@100", "tracked@100"]);
    c.tracks.set(trackRequestFor(tracked, measure)!.key, [0, 0, 0, 1, 1, 1, 1800, 30, 0, 1, 1, 1]);
    flushSync();
    expect(shown).toEqual(["timed@100", "tracked@130"]);
    c.seek(4000);
    flushSync();
    expect(shown).toEqual(["tracked@130"]);
  });

  it.each([
    [true, true],
    [false, false],
  ])("anchors a shape drawn at the playhead there (auto tracking %s)", (auto, track) => {
    const c = open();
    c.editor.commit([patch("tracking", { auto })], "Follow", true);
    c.seek(3000);
    c.editor.commit([{ type: "add", index: 0, shape: rect("a") }], "Add Rectangle");
    expect(c.editor.baseDoc.shapes[0]).toMatchObject({ anchor: 3000, time: { start: 3000, end: D }, track });
  });
});

describe("the edit document at the size limit", () => {
  it("drops the oldest states until the text fits, keeps that history in the editor, or gives none", () => {
    const c = open();
    c.editor.commit([{ type: "add", shape: rect("r1", { x: 1 }), index: 0 }], "Draw rectangle");
    for (let i = 0; i < 30; i++) c.editor.commit([{ type: "replace", id: "r1", after: rect("r1", { x: 2 + i }) }], "Move");
    const whole = c.serialize();
    const size = new TextEncoder().encode(whole).length;
    expect(c.serializeWithin(size)).toEqual({ text: whole, dropped: 0 });

    const before = c.editor.history;
    const current = c.editor.baseDoc;
    const fitted = c.serializeWithin(Math.floor(size / 2))!;
    expect(fitted.dropped).toBeGreaterThan(0);
    expect(new TextEncoder().encode(fitted.text).length).toBeLessThanOrEqual(Math.floor(size / 2));
    expect(c.editor.history.nodes.size).toBe(before.nodes.size - fitted.dropped);
    expect(c.editor.history.currentId).toBe(before.currentId);
    expect(c.editor.baseDoc).toBe(current);
    expect(fitted.text).toBe(c.serialize());
    // Opened again, the text gives the history the editor kept.
    const reopened = open();
    reopened.load(JSON.parse(fitted.text));
    expect([...reopened.editor.history.nodes.keys()]).toEqual([...c.editor.history.nodes.keys()]);

    const kept = c.editor.history;
    expect(c.serializeWithin(100)).toBeNull();
    expect(c.editor.history).toBe(kept);
  });
});

