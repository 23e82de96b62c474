import { describe, expect, it } from "vitest";
import type { Shape } from "../../shared/editor/annotationModel";
import { DRAG_THRESHOLD_PX, MIN_SPAN_MS } from "./timelineLayout";
import {
  NO_PREVIEWS,
  pressMove,
  pressOf,
  pressRelease,
  previewed,
  type Press,
  type PressTarget,
  type Previews,
  type ReleaseContext,
} from "./timelineGestures";

// 10 px per second of a 60 s recording, trimmed to [1 s, 50 s].
const ctx = { trim: { start: 1000, end: 50_000 }, pxPerMs: 0.01, duration: 60_000 };
const X0 = 200;

const bar = (patch: Partial<Shape> = {}): Shape =>
  ({
    id: "s1", kind: "rect", x: 0, y: 0, w: 10, h: 10, color: "#FF3B30", width: 3, opacity: 1, hidden: false,
    time: { start: 2000, end: 6000 }, ...patch,
  }) as Shape;

const spanPress = (part: "start" | "end" | "body"): PressTarget => ({ kind: "span", id: "s1", part, span: { start: 2000, end: 6000 } });

/** The press after moves to each of `xs`, each at the time under it, and the previews they left. */
function drag(target: PressTarget, xs: number[]): { press: Press; previews: Previews; effects: unknown[] } {
  let press = pressOf(target, 1, X0);
  let previews = NO_PREVIEWS;
  const effects: unknown[] = [];
  for (const x of xs) {
    const moved = pressMove(press, x, x * 100, ctx);
    if (moved === null) {
      effects.push(null);
      continue;
    }
    press = moved.press;
    previews = previewed(previews, moved.effect);
    effects.push(moved.effect);
  }
  return { press, previews, effects };
}

describe("a move", () => {
  it("does nothing within the drag threshold until the press has moved past it, then follows every move", () => {
    const near = X0 + DRAG_THRESHOLD_PX - 1;
    const { press, effects } = drag({ kind: "scrub" }, [near, X0 - DRAG_THRESHOLD_PX, X0]);
    expect(effects).toEqual([null, { kind: "seek", t: (X0 - DRAG_THRESHOLD_PX) * 100 }, { kind: "seek", t: X0 * 100 }]);
    expect(press.moved).toBe(true);
  });

  it.each([
    ["a start trim keeps its distance from the end", { kind: "trim", edge: "start" } as const, 600, { kind: "trim", edge: "start", value: 50_000 - MIN_SPAN_MS }],
    ["an end trim follows the pointer", { kind: "trim", edge: "end" } as const, 300, { kind: "trim", edge: "end", value: 30_000 }],
    // 50 px at 0.01 px per ms moves the span by 5 s.
    ["a bar's body moves by the pointer's distance", spanPress("body"), X0 + 50, { kind: "span", id: "s1", start: 7000, end: 11_000 }],
    ["a bar's start grip stops short of its end", spanPress("start"), X0 + 50, { kind: "span", id: "s1", start: 6000 - MIN_SPAN_MS, end: 6000 }],
    ["a bar's end grip stays within the recording", spanPress("end"), X0 + 1000, { kind: "span", id: "s1", start: 2000, end: 60_000 }],
    ["a range on the speed lane runs from the press to the pointer", { kind: "range", a: 20_000, x: X0, y: 5 } as const, 150, { kind: "range", a: 20_000, b: 15_000 }],
  ])("of %s", (_case, target, x, effect) => {
    expect(drag(target, [x]).effects).toEqual([effect]);
  });

  it("is previewed by its kind only, the others left as they are", () => {
    const { previews } = drag(spanPress("body"), [X0 + 50]);
    expect(previews).toEqual({ trim: null, span: { id: "s1", start: 7000, end: 11_000 }, range: null });
    expect(previewed(previews, { kind: "seek", t: 5 })).toBe(previews);
  });
});

describe("a release", () => {
  const release = (target: PressTarget, xs: number[], patch: Partial<ReleaseContext> = {}) => {
    const { press, previews } = drag(target, xs);
    return pressRelease(press, previews, {
      shapes: [bar({ anchor: 3000 })],
      src: 0,
      // Marked, so that the grip's result shows it came from here.
      retime: (shape, start, end) => ({ ...shape, time: { start, end }, opacity: 0.5 }),
      ...patch,
    });
  };

  it.each<[string, PressTarget, number[], Partial<ReleaseContext>]>([
    ["a scrub", { kind: "scrub" }, [300], {}],
    ["a trim handle clicked without a drag", { kind: "trim", edge: "start" }, [], {}],
    ["a range clicked without a drag", { kind: "range", a: 20_000, x: 5, y: 6 }, [], {}],
    ["a range shorter than the shortest span", { kind: "range", a: 20_000, x: 5, y: 6 }, [X0 + 10, 200.5], {}],
    ["a bar whose shape is gone", spanPress("body"), [X0 + 50], { shapes: [] }],
  ])("of %s makes nothing", (_case, target, xs, patch) => {
    expect(release(target, xs, patch)).toEqual({ kind: "none" });
  });

  it("of a trim commits its edge at a whole millisecond, labelled with the time", () => {
    expect(release({ kind: "trim", edge: "end" }, [123.456])).toEqual({
      kind: "commit",
      ops: [{ type: "video", key: "trim", patch: { end: 12_346 } }],
      label: "Trim end to 0:12.3",
    });
  });

  it("of a range opens the speed menu where it was pressed, over the range in order", () => {
    expect(release({ kind: "range", a: 20_000, x: 5, y: 6 }, [150])).toEqual({ kind: "menu", x: 5, y: 6, start: 15_000, end: 20_000 });
  });

  it("of a moved bar's body shifts its span and its anchor; a grip retimes it", () => {
    expect(release(spanPress("body"), [X0 + 50.04])).toEqual({
      kind: "commit",
      ops: [{ type: "replace", id: "s1", after: bar({ anchor: 8004, time: { start: 7004, end: 11_004 } }) }],
      label: "Move in time",
    });
    const grip = release(spanPress("end"), [X0 + 10]);
    expect(grip).toEqual({
      kind: "commit",
      ops: [{ type: "replace", id: "s1", after: bar({ anchor: 3000, time: { start: 2000, end: 7000 }, opacity: 0.5 }) }],
      label: "Change duration",
    });
  });

  it.each([
    ["before the span: to the anchor", 0, 3000, 3000],
    ["before the span, with no anchor: to its start", 0, undefined, 2000],
    ["at its end, which is outside: to its last millisecond when the anchor is past it", 6000, 9000, 5999],
    ["inside the span: stays", 4000, 3000, null],
  ])("of a bar clicked without a drag selects it, and moves the playhead %s", (_case, src, anchor, seek) => {
    const result = release(spanPress("start"), [X0 + 1], { src, shapes: [bar(anchor === undefined ? {} : { anchor })] });
    expect(result).toEqual({ kind: "select", id: "s1", seek });
  });
});
