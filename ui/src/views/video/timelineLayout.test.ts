// The timeline's axis, ruler, drag clamps, speed-lane texts and activity columns.
import { describe, expect, it } from "vitest";
import {
  activityColumns,
  draggedSpan,
  draggedTrim,
  followScroll,
  menuPlacement,
  menuRange,
  rulerTicks,
  scrollKeeping,
  segmentText,
  timelineLayout,
  wheelZoom,
} from "./timelineLayout";
import type { WarpSegment } from "./timeWarp";

const seg = (kind: WarpSegment["kind"], start: number, end: number, speed: number, userId?: string): WarpSegment => ({
  kind, start, end, speed, outStart: 0, outEnd: 0, ...(userId ? { userId } : {}),
});

describe("the axis", () => {
  it("fits the recording at zoom 1 and clamps pointer times to it", () => {
    const l = timelineLayout(10_000, 828, 1);
    expect([l.pxPerMs, l.contentWidth, l.xOf(0), l.xOf(10_000)]).toEqual([0.08, 828, 14, 814]);
    expect([l.timeAt(0), l.timeAt(414), l.timeAt(5000)]).toEqual([0, 5000, 10_000]);
  });

  it("divides an empty recording by 1 and gives it a single tick", () => {
    const l = timelineLayout(0, 800, 1);
    expect(l.pxPerMs).toBe(772);
    expect(l.contentWidth).toBe(28);
    expect(rulerTicks(l)).toEqual([{ t: 0, x: 14, text: "0:00" }]);
  });

  it("labels ticks without a trailing tenth of zero", () => {
    // 250 ms ticks at 0.3 px/ms: 75 px apart.
    const texts = rulerTicks(timelineLayout(1000, 328, 1)).map((t) => t.text);
    expect(texts).toEqual(["0:00", "0:00.3", "0:00.5", "0:00.8", "0:01"]);
  });

  it.each([
    [1, -500, Math.E],
    [1, 500, 1],
    [50, -500, 60],
    [2, 0, 2],
  ])("zooms %d by a wheel of %d to %d", (z, delta, expected) => {
    expect(wheelZoom(z, delta)).toBeCloseTo(expected, 12);
  });

  it("scrolls so a time stays at its offset, never before the start", () => {
    const l = timelineLayout(10_000, 828, 4);
    expect(l.xOf(5000) - scrollKeeping(l, 5000, 300)).toBe(300);
    expect(scrollKeeping(l, 0, 300)).toBe(0);
  });

  it.each([
    // x, scrollLeft, view width → new scroll offset or null
    [120, 100, 800, null],
    [119, 100, 800, 119 - 160],
    [860, 100, 800, null],
    [861, 100, 800, 861 - 160],
  ])("follows a playhead at %d seen from %d", (x, scrollLeft, width, expected) => {
    expect(followScroll(x, scrollLeft, width)).toBe(expected === null ? null : Math.max(0, expected));
  });
});

describe("drags", () => {
  it.each([
    ["start", 9000, { start: 0, end: 5000 }, 4900],
    ["start", 1234.5, { start: 0, end: 5000 }, 1234.5],
    ["end", 0, { start: 2000, end: 5000 }, 2100],
    ["end", 7000, { start: 2000, end: 5000 }, 7000],
  ] as const)("moves the trim %s to %d within %o: %d", (edge, t, trim, expected) => {
    expect(draggedTrim(edge, t, trim)).toBe(expected);
  });

  it.each([
    ["start", -3000, { start: 0, end: 3000, shift: 0 }],
    ["start", 5000, { start: 2900, end: 3000, shift: 0 }],
    ["end", -5000, { start: 1000, end: 1100, shift: 0 }],
    ["end", 9000, { start: 1000, end: 8000, shift: 0 }],
    ["body", -5000, { start: 0, end: 2000, shift: -1000 }],
    ["body", 9000, { start: 6000, end: 8000, shift: 5000 }],
    ["body", 250, { start: 1250, end: 3250, shift: 250 }],
  ] as const)("drags the %s of 1–3 s by %d ms", (part, d, expected) => {
    expect(draggedSpan(part, { start: 1000, end: 3000 }, d, 8000)).toEqual(expected);
  });
});

describe("speed lane", () => {
  it.each([
    [seg("idle", 0, 1000, 8), 40, "8×"],
    [seg("user", 0, 1000, 1.5, "u"), 40, "1.5×"],
    [seg("cut", 0, 1000, 0, "u"), 40, "✂"],
    [seg("typing", 0, 1000, 1000), 40, ""],
    [seg("idle", 0, 1000, 8), 26, ""],
  ])("writes %o at %d px as %j", (segment, width, text) => {
    expect(segmentText(segment, width)).toBe(text);
  });

  it("widens a typing box to its run, and no other box", () => {
    const runs = [{ start: 1000, end: 2100 }, { start: 5000, end: 6000 }];
    expect(menuRange(seg("typing", 5200, 5300, 1000), runs)).toEqual({ start: 5000, end: 6000 });
    expect(menuRange(seg("idle", 5200, 5300, 8), runs)).toEqual({ start: 5200, end: 5300 });
  });

  it("keeps the menu inside the window, its bottom 8 px above the pointer", () => {
    expect(menuPlacement(100, 500, 1000, 700)).toEqual({ left: 100, bottom: 208 });
    expect(menuPlacement(950, 500, 1000, 700)).toEqual({ left: 780, bottom: 208 });
  });
});

describe("activity columns", () => {
  it("keeps the largest square root per pixel column", () => {
    // 0.1 px per ms: frames 0 and 5 ms share column 14, 20 ms is column 16.
    const l = timelineLayout(1000, 128, 1);
    const columns = activityColumns([0, 0.04, 5, 0.25, 20, 0.01, 30, 0], l);
    expect(columns.length).toBe(128);
    expect([columns[14], columns[15], columns[16], columns[17]]).toEqual([0.5, 0, Math.fround(0.1), 0]);
  });
});
