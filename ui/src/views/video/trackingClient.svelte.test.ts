// The sync effect's dependencies: runes must track here, so this runs on Svelte's client build.
import { flushSync } from "svelte";
import { afterEach, expect, it } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { AnnotationDoc, BoxShape } from "../../shared/editor/annotationModel";
import { TrackingClient } from "./trackingClient.svelte";

const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const box = (id: string, x: number): BoxShape => ({
  id, kind: "rect", x, y: 0, w: 10, h: 10, anchor: 0, time: { start: 0, end: 1000 }, ...style,
});
const doc = (...shapes: BoxShape[]): AnnotationDoc => ({
  version: 1,
  background: { path: "/tmp/poster.png", width: 640, height: 480 },
  shapes,
  markerOrder: [],
});

let stop = () => {};
afterEach(() => stop());

it("reruns syncTracks for a change of the stored document only, not for the tracks it fills", async () => {
  const fake = new FakeTransport();
  let answer = () => {};
  fake.reply("video_track", (args) => {
    const key = (args as { key: string }).key;
    return new Promise((resolve) => (answer = () => resolve({ key, samples: [0, 0, 0, 1, 1, 1] })));
  });
  setTransport(fake);
  let stored = $state.raw(doc(box("a", 0)));
  const measure = (text: string, size: number) => ({ w: text.length * size, h: size });
  const client = new TrackingClient("20250314-093005-042", () => stored, measure, 1000);
  let runs = 0;
  stop = $effect.root(() => {
    $effect(() => {
      runs += 1;
      client.syncTracks();
    });
  });
  flushSync();
  expect([runs, fake.argsOf("video_track").length, client.pendingTracks.size]).toEqual([1, 1, 1]);

  answer();
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
  expect(client.tracks.size).toBe(1);
  expect(runs).toBe(1);

  stored = doc(box("a", 0), box("b", 50));
  flushSync();
  expect([runs, fake.argsOf("video_track").length]).toEqual([2, 2]);
});
