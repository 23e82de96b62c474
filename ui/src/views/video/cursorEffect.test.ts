import { describe, expect, it } from "vitest";
import type { Context2D } from "../../shared/editor/shapeRenderer";
import {
  CURSOR_DRAWINGS,
  CURSOR_SHAPES,
  CURSOR_STEP_MS,
  buildCursorPath,
  cursorDrawScale,
  cursorPathAt,
  cursorStateAt,
  dejitterCursor,
  drawCursor,
  drawCursorTrail,
  idleVisibility,
  interpolateRawCursor,
  smoothstep,
  type CursorPath,
  type CursorState,
} from "./cursorEffect";
import { emptyRecordingEvents, type RecordingEvents } from "./timeWarp";

function events(cursor: number[], clicks: number[] = [], durationMs = 4000, width = 1000): RecordingEvents {
  return { ...emptyRecordingEvents(width, 600, durationMs), cursor, clicks };
}

/** Samples every `step` ms from `from` to `to` along position(t), shape 0. */
function track(from: number, to: number, step: number, position: (t: number) => [number, number]): number[] {
  const out: number[] = [];
  for (let t = from; t <= to; t += step) out.push(t, ...position(t), 0);
  return out;
}

// The cursor tracks here are free to use any sampling step.
const fixtureSampleMs = 1000 / 30;
const at = (path: CursorPath, t: number) => cursorPathAt(path, t);
const dist = (a: readonly number[], b: readonly number[]) => Math.hypot(a[0]! - b[0]!, a[1]! - b[1]!);
const hide = { hideWhenIdle: true };
const show = { hideWhenIdle: false };

describe("smoothstep", () => {
  it.each([
    [-1, 0],
    [0, 0],
    [0.25, 5 / 32],
    [0.5, 0.5],
    [1, 1],
    [3, 1],
  ])("of %s is %s", (x, y) => expect(smoothstep(x)).toBeCloseTo(y, 12));
});

describe("de-jitter", () => {
  // Width 1000: the threshold is 15 px.
  it.each([
    ["1 % of the width within 100 ms", 10, 33, true],
    ["2 % of the width", 20, 33, false],
    ["exactly the threshold", 15, 33, false],
    ["spread over 120 ms", 10, 60, false],
    ["spread over exactly 100 ms", 10, 50, true],
  ])("a back-and-forth of %s: flattened %s", (_, d, dt, flattened) => {
    const samples = [0, 100, 100, 0, dt, 100 + d, 100, 2, 2 * dt, 100, 100, 0];
    const out = dejitterCursor(samples, 15);
    expect(out.slice(4, 8)).toEqual(flattened ? [dt, 100, 100, 2] : [dt, 100 + d, 100, 2]);
    expect(samples[5]).toBe(100 + d);
  });

  it("keeps small steps that go on in one direction", () => {
    const samples = [0, 0, 0, 0, 20, 5, 0, 0, 40, 10, 0, 0];
    expect(dejitterCursor(samples, 15)).toEqual(samples);
  });

  it("compares each step with the sample before as already flattened", () => {
    // Once the 5 is flattened, the step to 3 no longer turns back, so the 3 stays.
    const wobble = [0, 0, 0, 0, 20, 5, 0, 0, 40, 3, 0, 0, 60, 8, 0, 0];
    const xs = dejitterCursor(wobble, 15).filter((_, i) => i % 4 === 1);
    expect(xs).toEqual([0, 0, 3, 8]);
  });

  it("drops an incomplete trailing sample", () => {
    expect(dejitterCursor([0, 1, 2, 0, 10, 3], 15)).toEqual([0, 1, 2, 0]);
  });
});

describe("raw interpolation", () => {
  const samples = [100, 10, 20, 0, 200, 30, 60, 1, 300, 30, 60, 1];
  it.each([
    ["with no samples", [], 50, [0, 0]],
    ["before the first sample", samples, 0, [10, 20]],
    ["at the first sample", samples, 100, [10, 20]],
    ["between two samples", samples, 125, [15, 30]],
    ["at the last sample", samples, 300, [30, 60]],
    ["after the last sample", samples, 9999, [30, 60]],
  ])("%s", (_, list, t, xy) => expect(interpolateRawCursor(list, t)).toEqual(xy));
});

describe("moves", () => {
  it("are the samples more than 2 px from the previous one and every press, ascending", () => {
    const cursor = [0, 0, 0, 0, 100, 1, 0, 0, 200, 4, 0, 0, 300, 4, 2, 0, 400, 6, 1.5, 0, 500, 6, 1.5, 0];
    const path = buildCursorPath(events(cursor, [250, 0, 4, 0, 260, 50, 1, 6, 1.5, 60]), "off");
    expect(path.moves).toEqual([50, 200, 250, 400]);
  });
});

describe("the path", () => {
  it.each([
    [0, 1],
    [10, 2],
    [1000, 61],
    [1001, 62],
  ])("of a %s ms recording has %s entries", (ms, n) => {
    const path = buildCursorPath(events([0, 5, 5, 0], [], ms), "smooth");
    expect([path.x.length, path.y.length, path.duration]).toEqual([n, n, ms]);
  });

  it('is the recording itself with smoothing "off", corners and all (jitter still flattened)', () => {
    const cursor = [0, 0, 0, 0, 500, 300, 0, 0, 520, 306, 0, 0, 540, 300, 0, 0, 1000, 300, 300, 0];
    const path = buildCursorPath(events(cursor, [], 1200), "off");
    expect(path.raw.slice(4, 12)).toEqual([500, 300, 0, 0, 520, 300, 0, 0]);
    for (let k = 0; k < path.x.length; k++) {
      const [x, y] = interpolateRawCursor(path.raw, k * CURSOR_STEP_MS);
      expect([path.x[k], path.y[k]]).toEqual([Math.fround(x), Math.fround(y)]);
    }
  });

  it("stays at the origin without cursor samples", () => {
    const path = buildCursorPath(events([], [500, 0, 300, 300, 600], 1000), "silky");
    expect([...path.x, ...path.y].every((v) => v === 0)).toBe(true);
  });

  it.each(["smooth", "silky"])("%s: stays on a steady motion and rounds off its corner", (mode) => {
    // 125 px/s; without the look-ahead the spring would trail by 19 px (smooth) or 25 px (silky).
    const corner = (t: number): [number, number] => (t <= 2000 ? [t / 8, 100] : [250, 100 + (t - 2000) / 8]);
    const path = buildCursorPath(events(track(0, 4000, fixtureSampleMs, corner), [], 4000), mode);
    for (const t of [1200, 1500, 1700, 3000, 3500]) expect(dist(at(path, t), corner(t))).toBeLessThan(2);
    expect(dist(at(path, 2000), corner(2000))).toBeGreaterThan(5);
  });

  it("heads for the click point in the last 175 ms: from rest 100 px away, about 4 px off at the click", () => {
    // The recorded cursor reaches the click point only 10 ms before the click.
    const cursor = [0, 0, 0, 0, 990, 0, 0, 0, 1000, 100, 0, 0];
    const path = buildCursorPath(events(cursor, [1000, 0, 100, 0, 1050]), "smooth");
    const click = [100, 0];
    expect(dist(at(path, 1000 - 175 - CURSOR_STEP_MS), click)).toBeCloseTo(100, 3);
    expect(dist(at(path, 1000), click)).toBeGreaterThan(2);
    expect(dist(at(path, 1000), click)).toBeLessThan(5);
    expect(dist(at(path, 1500), click)).toBeLessThan(0.5);
  });

  it("never looks past the next click", () => {
    // Silky looks 200 ms ahead; the recorded jump 10 ms after the click must not pull the cursor early.
    const cursor = [0, 0, 0, 0, 1000, 0, 0, 0, 1010, 300, 0, 0];
    const path = buildCursorPath(events(cursor, [1000, 0, 0, 0, 1005]), "silky");
    for (let k = 0; k * CURSOR_STEP_MS <= 1000; k++) expect(Math.abs(path.x[k]!)).toBeLessThan(1e-6);
    expect(at(path, 1500)[0]).toBeGreaterThan(200);
  });

  it("follows a drag with the held spring until the release", () => {
    // The recorded cursor jumps 100 px at 1000 ms; the button is down from 500 ms to 1400 or to 600.
    const cursor = [0, 0, 0, 0, 1000, 0, 0, 0, 1001, 100, 0, 0];
    const dragged = buildCursorPath(events(cursor, [500, 0, 0, 0, 1400]), "smooth");
    const clicked = buildCursorPath(events(cursor, [500, 0, 0, 0, 600]), "smooth");
    for (let k = 0; k * CURSOR_STEP_MS <= 600; k++) expect(dragged.x[k]).toBe(clicked.x[k]);
    // The held spring looks only 40 ms ahead and answers much faster than the preset.
    expect(at(dragged, 950)[0]).toBeLessThan(0.01);
    expect(at(clicked, 950)[0]).toBeGreaterThan(10);
    expect(100 - at(dragged, 1150)[0]!).toBeLessThan(5);
    expect(100 - at(clicked, 1150)[0]!).toBeGreaterThan(5);
  });

  it("is frozen, with its clicks sorted by press time and the events left alone", () => {
    const ev = events([0, 1, 2, 0], [900, 1, 5, 5, 950, 100, 0, 6, 6, -1]);
    const path = buildCursorPath(ev, "smooth");
    expect(path.clicks.map((c) => c.t)).toEqual([100, 900]);
    expect(path.clicks[0]).toEqual({ t: 100, button: 0, x: 6, y: 6, up: -1 });
    expect(ev.clicks[0]).toBe(900);
    for (const part of [path, path.raw, path.clicks, path.clicks[0], path.moves]) expect(Object.isFrozen(part)).toBe(true);
  });

  it.each([
    ["an unknown smoothing mode", events([]), "wobbly", /smoothing "wobbly"/],
    ["a duration that is not a number", { ...events([]), durationMs: null } as unknown as RecordingEvents, "off", /duration/],
    ["a negative duration", events([], [], -5), "off", /duration/],
  ])("refuses %s", (_, ev, mode, message) => {
    expect(() => buildCursorPath(ev, mode)).toThrow(message);
  });
});

describe("cursorPathAt", () => {
  const path = buildCursorPath(events([0, 0, 0, 0, 1000, 600, 300, 0], [], 1000), "off");
  it.each([
    [-50, [0, 0]],
    [CURSOR_STEP_MS * 10, [100, 50]],
    [CURSOR_STEP_MS * 10.5, [105, 52.5]],
    [1000, [600, 300]],
    [5000, [600, 300]],
  ])("at %s ms is %s", (t, xy) => {
    const [x, y] = cursorPathAt(path, t);
    expect([x, y].map((v) => Math.round(v! * 1000) / 1000)).toEqual(xy);
  });

  it("writes into the pair it is given", () => {
    const out = [7, 7];
    expect(cursorPathAt(path, 500, out)).toBe(out);
    expect(out[0]).toBeCloseTo(300, 3);
  });
});

describe("cursor state", () => {
  // Moves at 0 (the start) and 3000 ms.
  const idle = buildCursorPath(events([0, 10, 10, 0, 3000, 40, 10, 0], [], 8000), "off");

  it.each([
    [0, 1],
    [1000, 1],
    [2000, 1],
    [2200, 0.5],
    [2400, 0],
    [2600, 0],
    [2750, 0],
    [2875, 0.5],
    [3000, 1],
    [5000, 1],
    [5200, 0.5],
    [6000, 0],
  ])("with hide-when-idle, alpha at %s ms is %s", (t, alpha) => {
    expect(cursorStateAt(idle, hide, t).alpha).toBeCloseTo(alpha, 9);
    expect(cursorStateAt(idle, show, t).alpha).toBe(1);
  });

  it("counts a click without motion as a move", () => {
    const path = buildCursorPath(events([0, 10, 10, 0], [3000, 0, 10, 10, 3050], 8000), "off");
    expect(cursorStateAt(path, hide, 2600).alpha).toBe(0);
    expect(cursorStateAt(path, hide, 4900).alpha).toBe(1);
    expect(cursorStateAt(path, hide, 5200).alpha).toBeCloseTo(0.5, 9);
  });

  it("finds the idle fade around the moves themselves", () => {
    expect(idleVisibility([], 1000)).toBe(1);
    expect(idleVisibility([], 2400)).toBe(0);
    expect(idleVisibility([5000], 4875)).toBeCloseTo(0.5, 9);
  });

  it("hides a cursor recorded as hidden, whatever hide-when-idle says", () => {
    const path = buildCursorPath(events([0, 10, 10, 0, 100, 20, 10, -1, 200, 30, 10, 0]), "off");
    for (const settings of [hide, show]) {
      expect(cursorStateAt(path, settings, 150)).toMatchObject({ alpha: 0, kind: "arrow" });
      expect(cursorStateAt(path, settings, 250).alpha).toBe(1);
    }
  });

  it.each<[number, number, string]>([
    ...CURSOR_SHAPES.map((kind, code): [number, number, string] => [code, 50, kind]),
    [15, 50, "arrow"],
    [99, 50, "arrow"],
    [2.5, 50, "arrow"],
    [2, 0, "ibeam"],
  ])("shape code %s at %s ms is %s", (code, t, kind) => {
    const path = buildCursorPath(events([20, 5, 5, code, 80, 5, 5, 0]), "off");
    expect(cursorStateAt(path, show, t).kind).toBe(kind);
  });

  it("is the arrow without samples, at the path's position", () => {
    const path = buildCursorPath(events([]), "off");
    expect(cursorStateAt(path, hide, 100)).toEqual({ x: 0, y: 0, kind: "arrow", alpha: 1, scale: 1 });
    const moving = buildCursorPath(events([0, 0, 0, 0, 1000, 600, 300, 0]), "off");
    const state = cursorStateAt(moving, show, 500);
    expect([state.x, state.y].map(Math.round)).toEqual([300, 150]);
  });

  it.each([
    ["a 50 ms click", 50, [[0, 1], [65, 0.9], [130, 0.8], [195, 0.9], [260, 1], [1000, 1]]],
    ["a 1000 ms hold", 1000, [[65, 0.9], [500, 0.8], [1000, 0.8], [1065, 0.9], [1130, 1]]],
    ["a button never released", -1, [[65, 0.9], [3000, 0.8], [3999, 0.8]]],
  ])("press scale of %s", (_, up, cases) => {
    const path = buildCursorPath(events([0, 5, 5, 0], [0, 0, 5, 5, up]), "off");
    for (const [t, scale] of cases) expect(cursorStateAt(path, show, t!).scale).toBeCloseTo(scale!, 9);
  });

  it("takes the smallest scale of overlapping presses and ignores later ones", () => {
    const path = buildCursorPath(events([0, 5, 5, 0], [0, 0, 5, 5, 2000, 100, 1, 5, 5, 150, 3000, 0, 5, 5, 3050]), "off");
    expect(cursorStateAt(path, show, 165).scale).toBeCloseTo(0.8, 9);
    expect(cursorStateAt(path, show, 2065).scale).toBeCloseTo(0.9, 9);
  });
});

describe("cursorDrawScale", () => {
  it.each([
    [1, 1, 22 / 19],
    [2, 1.5, 66 / 19],
    [0.75, 0, 16.5 / 19],
    [1, undefined, 22 / 19],
    [1, null, 22 / 19],
    [3, Number.NaN, 66 / 19],
  ])("size %s, events scale %s: %s", (size, scale, f) => expect(cursorDrawScale({ size }, scale)).toBeCloseTo(f, 12));
});

/** A context that records what is done to it. */
function recorder(): { ctx: Context2D; log: unknown[][] } {
  const log: unknown[][] = [];
  const props: Record<string | symbol, unknown> = { globalAlpha: 0.5 };
  const ctx = new Proxy(props, {
    get: (target, key) => (key in target ? target[key] : (...args: unknown[]) => log.push([key, ...args])),
    set: (target, key, value) => {
      target[key] = value;
      log.push([`${String(key)}=`, value]);
      return true;
    },
  });
  return { ctx: ctx as unknown as Context2D, log };
}
const named = (log: unknown[][], name: string) => log.filter((c) => c[0] === name);

describe("trail", () => {
  const path = buildCursorPath(events([0, 0, 0, 0, 1000, 1000, 0, 0], [], 1000), "off");

  it("is not drawn at alpha 0.01 or below", () => {
    const { ctx, log } = recorder();
    drawCursorTrail(ctx, path, 500, 6, 0.01);
    expect(log).toEqual([]);
  });

  it("strokes 16 pieces over the last 250 ms, wider and brighter towards the cursor", () => {
    const { ctx, log } = recorder();
    drawCursorTrail(ctx, path, 500, 8, 0.5);
    const strokes = named(log, "strokeStyle=").map((c) => c[1]);
    expect(strokes).toHaveLength(16);
    expect(strokes[0]).toBe("rgba(255,255,255,0.017)");
    expect(strokes[13]).toBe("rgba(255,255,255,0.241)");
    expect(strokes[15]).toBe("rgba(255,255,255,0.275)");
    const widths = named(log, "lineWidth=").map((c) => c[1] as number);
    expect(widths[0]).toBeCloseTo(8 * (0.25 + 0.75 / 16), 9);
    expect(widths[15]).toBeCloseTo(8, 9);
    const moves = named(log, "moveTo").map((c) => Math.round(c[1] as number));
    const lines = named(log, "lineTo").map((c) => Math.round(c[1] as number));
    expect([moves[0], lines[0], moves[15], lines[15]]).toEqual([250, 266, 484, 500]);
    expect(named(log, "stroke")).toHaveLength(16);
    expect(named(log, "lineCap=")[0]![1]).toBe("round");
    expect([log[0]![0], log.at(-1)![0]]).toEqual(["save", "restore"]);
  });
});

describe("drawCursor", () => {
  const state: CursorState = { x: 30, y: 40, kind: "wait", alpha: 0.5, scale: 0.8 };

  it("draws nothing at alpha 0.01 or below", () => {
    const { ctx, log } = recorder();
    drawCursor(ctx, { ...state, alpha: 0.01 }, 2, 0);
    expect(log).toEqual([]);
  });

  it("multiplies the opacity, moves to the hot spot and scales by factor × press scale, inside save and restore", () => {
    const { ctx, log } = recorder();
    drawCursor(ctx, state, 2, 0);
    expect(log.slice(0, 4)).toEqual([["save"], ["globalAlpha=", 0.25], ["translate", 30, 40], ["scale", 1.6, 1.6]]);
    expect(log.at(-1)).toEqual(["restore"]);
  });

  it.each([
    [0, 0],
    [250, Math.PI / 2],
    [1500, 3 * Math.PI],
  ])("turns the spinner with source time: at %s ms its arc starts at %s", (t, angle) => {
    const { ctx, log } = recorder();
    CURSOR_DRAWINGS.wait(ctx, t);
    const arcs = named(log, "arc");
    expect(arcs).toHaveLength(2);
    expect(arcs[0]!.slice(1)).toEqual([0, 0, 7, 0, 2 * Math.PI]);
    expect(arcs[1]![4]).toBeCloseTo(angle, 12);
    expect(arcs[1]![5]).toBeCloseTo(angle + 1.2 * Math.PI, 12);
  });

  it("draws the arrow for a kind it does not know", () => {
    const unknown = recorder();
    drawCursor(unknown.ctx, { ...state, kind: "gone" as CursorState["kind"] }, 1, 0);
    const arrow = recorder();
    drawCursor(arrow.ctx, { ...state, kind: "arrow" }, 1, 0);
    expect(unknown.log).toEqual(arrow.log);
    // Six edges, stroked and then filled.
    expect(named(arrow.log, "lineTo")).toHaveLength(12);
  });
});
