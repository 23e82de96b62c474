import { describe, expect, it } from "vitest";
import { defaultVideoSettings, mergeVideoSettings } from "./videoSettings";

describe("defaultVideoSettings", () => {
  it("holds every default, with the trim spanning the duration and no segments", () => {
    expect(defaultVideoSettings(12500)).toEqual({
      durationMs: 12500,
      cursor: { show: true, size: 1.5, smoothing: "smooth", hideWhenIdle: true, trail: false },
      clicks: { show: true, leftColor: "#007AFF", rightColor: "#FF9500", size: 28 },
      keys: { show: true, mode: "shortcuts", position: "bottom", size: 22 },
      speed: { idle: true, idleSpeed: 8, typing: true, showBadge: true },
      tracking: { auto: true },
      trim: { start: 0, end: 12500 },
      segments: [],
    });
  });

  it("makes a new record each call, so changing one leaves the next intact", () => {
    const a = defaultVideoSettings(1000);
    a.cursor.size = 3;
    a.trim.end = 5;
    a.segments.push({ id: "abcdefgh", start: 0, end: 10, speed: 2 });
    const b = defaultVideoSettings(1000);
    expect(b.cursor.size).toBe(1.5);
    expect(b.trim.end).toBe(1000);
    expect(b.segments).toEqual([]);
  });
});

describe("mergeVideoSettings", () => {
  it.each([null, undefined])("of %s equals the defaults of the same duration", (stored) => {
    expect(mergeVideoSettings(stored, 8000)).toEqual(defaultVideoSettings(8000));
  });

  it("gives a missing or null group its defaults and keeps the stored ones", () => {
    const stored = {
      durationMs: 8000,
      cursor: { show: false, size: 2, smoothing: "off", hideWhenIdle: false, trail: true },
      clicks: null,
      speed: { idle: false, idleSpeed: 4, typing: false, showBadge: false },
      tracking: { auto: false },
      trim: { start: 100, end: 7000 },
      segments: [],
    };
    const merged = mergeVideoSettings(stored, 8000);
    expect(merged.keys).toEqual(defaultVideoSettings(8000).keys);
    expect(merged.clicks).toEqual(defaultVideoSettings(8000).clicks);
    expect(merged.cursor).toEqual(stored.cursor);
    expect(merged.speed).toEqual(stored.speed);
    expect(merged.tracking).toEqual({ auto: false });
    expect(merged.trim).toEqual({ start: 100, end: 7000 });
  });

  it("fills a member missing from a group and keeps members the defaults lack", () => {
    const merged = mergeVideoSettings({ cursor: { show: false, size: 2, smoothing: "silky", hideWhenIdle: false, glow: 3 } }, 5000);
    expect(merged.cursor).toEqual({ show: false, size: 2, smoothing: "silky", hideWhenIdle: false, trail: false, glow: 3 });
  });

  it("keeps members of the record that it does not know", () => {
    const merged = mergeVideoSettings({ zoom: { level: 2 } }, 5000) as unknown as Record<string, unknown>;
    expect(merged.zoom).toEqual({ level: 2 });
  });

  it("takes the given duration and keeps a stored trim end beyond it", () => {
    const merged = mergeVideoSettings({ durationMs: 9000, trim: { start: 0, end: 9000 } }, 8500);
    expect(merged.durationMs).toBe(8500);
    expect(merged.trim).toEqual({ start: 0, end: 9000 });
  });

  it.each([
    ["null", null, []],
    ["missing", undefined, []],
    ["a list", [{ id: "k3j9d0aa", start: 100, end: 900, speed: 0 }], [{ id: "k3j9d0aa", start: 100, end: 900, speed: 0 }]],
  ])("takes stored segments that are %s", (_name, segments, expected) => {
    expect(mergeVideoSettings({ segments }, 1000).segments).toEqual(expected);
  });

  it("leaves the stored record unchanged", () => {
    const stored = { cursor: { show: false }, segments: [{ id: "k3j9d0aa", start: 1, end: 2, speed: 4 }] };
    const copy = JSON.parse(JSON.stringify(stored));
    const merged = mergeVideoSettings(stored, 1000);
    merged.cursor.size = 3;
    merged.segments.push({ id: "zzzzzzzz", start: 5, end: 6, speed: 2 });
    expect(stored).toEqual(copy);
  });

  it.each([
    ["a number", 5, /not an object/],
    ["a list", [], /not an object/],
    ["a text group", { cursor: "big" }, /"cursor" is not an object/],
    ["a list group", { trim: [0, 10] }, /"trim" is not an object/],
    ["segments that are an object", { segments: {} }, /"segments" is not a list/],
  ])("refuses %s", (_name, stored, message) => {
    expect(() => mergeVideoSettings(stored, 1000)).toThrow(message);
  });
});
