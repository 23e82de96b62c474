import { describe, expect, it } from "vitest";
import type { SpeedSegment, VideoSettings } from "../../shared/editor/annotationModel";
import { OUTPUT_FRAME_MS } from "./recordingFormat";
import {
  TYPING_PAUSE_SPEED,
  activityMoments,
  buildTimeWarp,
  clickList,
  emptyRecordingEvents,
  formatTime,
  isTypingKey,
  parseRecordingEvents,
  removeRange,
  sampleIndexAt,
  screenReactionTime,
  tickStep,
  typingRuns,
  type KeyEvent,
  type RecordingEvents,
  type TimeWarp,
} from "./timeWarp";
import { defaultVideoSettings } from "./videoSettings";

function key(t: number, name: string, text: string | null, mods: Partial<KeyEvent> = {}): KeyEvent {
  return { t, key: name, text, ctrl: false, alt: false, shift: false, win: false, repeat: false, ...mods };
}
function letter(t: number, ch = "a"): KeyEvent {
  return key(t, ch.toUpperCase(), ch);
}

function events(n: number, parts: Partial<RecordingEvents> = {}): RecordingEvents {
  return { ...emptyRecordingEvents(1920, 1080, n), ...parts };
}

interface Options {
  idle?: boolean;
  idleSpeed?: number;
  typing?: boolean;
  trim?: { start: number; end: number };
  segments?: SpeedSegment[];
}
/** Smart speed is off unless a case turns it on, so each case shows one rule. */
function settings(n: number, o: Options = {}): VideoSettings {
  const s = defaultVideoSettings(n);
  s.speed = { ...s.speed, idle: o.idle ?? false, idleSpeed: o.idleSpeed ?? 8, typing: o.typing ?? false };
  if (o.trim) s.trim = o.trim;
  if (o.segments) s.segments = o.segments;
  return s;
}
function user(id: string, start: number, end: number, speed: number): SpeedSegment {
  return { id, start, end, speed };
}

/** The segments without their output positions, for comparing layouts. */
function spans(w: TimeWarp): [number, number, string, number][] {
  return w.segments.map((s) => [s.start, s.end, s.kind, s.speed]);
}

// Something changes on screen at 2000 and 7000 ms of a 10000 ms recording; the cursor wanders all along
// and a few frames change too little to count.
const quietMiddle = events(10000, {
  frames: [0, 1, 1000, 0.001, 2000, 0.5, 3000, 0.002, 5000, 0, 7000, 0.5, 9000, 0.0015],
  cursor: [0, 10, 10, 0, 2500, 400, 300, 0, 4000, 900, 700, 1, 6000, 100, 100, 0],
});

describe("parseRecordingEvents", () => {
  it("reads an empty object as the empty events of the project", () => {
    expect(parseRecordingEvents("{}", 1280, 720, 4000)).toEqual(emptyRecordingEvents(1280, 720, 4000));
    expect(emptyRecordingEvents(1280, 720, 4000)).toEqual({
      version: 1, width: 1280, height: 720, scale: 1, durationMs: 4000, frames: [], cursor: [], clicks: [], wheel: [], keys: [],
      input: true,
    });
  });

  it("reads whether clicks and keys could be recorded, which they could unless the file says not", () => {
    expect(parseRecordingEvents('{"input": false}', 100, 100, 1000).input).toBe(false);
    expect(parseRecordingEvents('{"input": true}', 100, 100, 1000).input).toBe(true);
    expect(parseRecordingEvents('{"clicks": []}', 100, 100, 1000).input).toBe(true);
  });

  it("lets the file's members replace the defaults and turns null lists into empty ones", () => {
    const file = {
      version: 1, width: 1920, height: 1080, scale: 0.5, durationMs: 4000.4,
      frames: [0, 1, 33.3, 0.1], cursor: null, clicks: [10, 0, 5, 5, 20], keys: [letter(15)],
    };
    const parsed = parseRecordingEvents(JSON.stringify(file), 1280, 720, 4000);
    expect(parsed).toEqual({ ...file, cursor: [], wheel: [], input: true });
  });

  it.each([
    ["a text that is not JSON", "{frames: [", /not JSON/],
    ["a truncated file", '{"frames": [0, 1', /not JSON/],
    ["a list", "[0, 1]", /a list, not an object/],
    ["null", "null", /null, not an object/],
    ["a number", "3", /a number, not an object/],
    ["frames as an object", '{"frames": {"0": 1}}', /"frames" is an object, not a list/],
    ["cursor as a number", '{"cursor": 4}', /"cursor" is a number, not a list/],
    ["clicks as a boolean", '{"clicks": true}', /"clicks" is a boolean, not a list/],
    ["wheel as a text", '{"wheel": "0,1"}', /"wheel" is a string, not a list/],
    ["keys as an object", '{"keys": {"t": 1}}', /"keys" is an object, not a list/],
    ["a null among the keys", '{"keys": [null]}', /"keys" holds null, not a key event at 0/],
    ["a number among the keys", '{"keys": [3]}', /"keys" holds a number, not a key event at 0/],
    ["a key whose time is text", '{"keys": [{"t": "5", "key": "A"}]}', /"t" is a string at 0/],
    ["a key without its name", '{"keys": [{"t": 5}]}', /"key" is missing at 0/],
    ["a key whose flag is a number", '{"keys": [{"t": 5, "key": "A", "ctrl": 1}]}', /"ctrl" is a number at 0/],
    ["a text among the frames", '{"frames": [0, "1"]}', /"frames" holds a string at 1, not a number/],
    ["a null among the clicks", '{"clicks": [0, 0, 1, 1, null]}', /"clicks" holds null at 4, not a number/],
    ["the duration as NaN text", '{"durationMs": "NaN"}', /"durationMs" is a string, not a number/],
    ["a duration of 1e12 ms", '{"durationMs": 1e12}', /duration of 1000000000000 ms does not fit the recording's 1000 ms/],
    ["a negative duration", '{"durationMs": -5}', /duration of -5 ms does not fit/],
    ["a width of zero", '{"width": 0}', /"width" is 0, not a size/],
    ["a height as an object", '{"height": {}}', /"height" is an object, not a number/],
    ["input as a text", '{"input": "false"}', /"input" is a string, not true or false/],
    ["input as a number", '{"input": 0}', /"input" is a number, not true or false/],
  ])("refuses %s with an error naming what is wrong", (_name, json, message) => {
    expect(() => parseRecordingEvents(json, 100, 100, 1000)).toThrow(message);
    expect(() => parseRecordingEvents(json, 100, 100, 1000)).toThrow(Error);
  });
});

describe("clickList", () => {
  it("makes one record per complete quintuple and ignores an incomplete tail", () => {
    const e = events(1000, { clicks: [100, 0, 5, 6, 200, 300, 1, 7.5, 8, -1, 400, 2, 1] });
    expect(clickList(e)).toEqual([
      { t: 100, button: 0, x: 5, y: 6, up: 200 },
      { t: 300, button: 1, x: 7.5, y: 8, up: -1 },
    ]);
  });
});

describe("sampleIndexAt", () => {
  const pairs = [10, 0.1, 20, 0.2, 30, 0.3];
  it.each([
    [5, -1],
    [10, 0],
    [15, 0],
    [20, 1],
    [29.9, 1],
    [30, 2],
    [1e9, 2],
  ])("finds the last record at or before %s in pairs: %s", (t, index) => {
    expect(sampleIndexAt(pairs, 2, t)).toBe(index);
  });

  it("answers −1 for an empty list and works with other strides and typed arrays", () => {
    expect(sampleIndexAt([], 4, 100)).toBe(-1);
    const six = [0, 1, 1, 1, 1, 1, 50, 2, 2, 2, 2, 2, 90, 3, 3, 3, 3, 3];
    expect([-1, 0, 49, 50, 89, 90, 91].map((t) => sampleIndexAt(six, 6, t))).toEqual([-1, 0, 0, 1, 1, 2, 2]);
    expect(sampleIndexAt(new Float32Array([0, 5, 5, 0, 100, 6, 6, 0]), 4, 99)).toBe(0);
  });
});

describe("activityMoments", () => {
  it("takes changed frames after the first, presses, releases and every key, in order", () => {
    const e = events(1000, {
      frames: [0, 1, 100, 0.002, 200, 0.0021, 300, 0],
      clicks: [150, 0, 1, 1, 250, 350, 1, 1, 1, -1],
      cursor: [0, 0, 0, 0, 120, 500, 500, 0],
      keys: [key(50, "C", null, { ctrl: true }), letter(50), letter(60, "b")],
    });
    expect(activityMoments(e)).toEqual([50, 50, 60, 150, 200, 250, 350]);
  });
});

describe("screenReactionTime", () => {
  const e = events(3000, { frames: [0, 1, 1000, 0.5, 1010, 0, 1050, 0.3, 1300, 0.00001] });
  it.each([
    ["skips the frame at the key and unchanged ones", 1000, 1050],
    ["takes any change up to 200 ms after", 1100, 1300],
    ["falls back one output frame after, past the window", 1099.5, 1099.5 + OUTPUT_FRAME_MS],
    ["falls back after the last frame", 2000, 2000 + OUTPUT_FRAME_MS],
  ])("%s", (_name, t, expected) => {
    expect(screenReactionTime(e, t)).toBeCloseTo(expected, 9);
  });
});

describe("typing keys and runs", () => {
  it.each([
    ["a letter", true, letter(0)],
    ["a shifted letter", true, key(0, "A", "A", { shift: true })],
    ["an auto-repeat", true, key(0, "A", "a", { repeat: true })],
    ["Backspace", true, key(0, "Backspace", null)],
    ["Space", true, key(0, "Space", " ")],
    ["Ctrl+C", false, key(0, "C", null, { ctrl: true })],
    ["Alt with a text", false, key(0, "F", "f", { alt: true })],
    ["Win+E", false, key(0, "E", "e", { win: true })],
    ["Ctrl+Backspace", false, key(0, "Backspace", null, { ctrl: true })],
    ["Enter", false, key(0, "Enter", null)],
    ["Tab", false, key(0, "Tab", null)],
    ["an arrow", false, key(0, "ArrowLeft", null)],
    ["an empty text", false, key(0, "Dead", "")],
  ])("%s is a typing key: %s", (_name, typing, k) => {
    expect(isTypingKey(k)).toBe(typing);
  });

  const ctrlC = key(0, "C", null, { ctrl: true });
  it.each([
    ["three keys", [letter(1000), letter(1400), letter(1800)], [{ start: 1000, end: 2100 }]],
    ["two keys alone", [letter(1000), letter(1400)], []],
    ["gaps of exactly 1500 ms", [letter(1000), letter(2500), letter(4000)], [{ start: 1000, end: 4300 }]],
    ["a longer gap", [letter(1000), letter(2500.1), letter(2600), letter(2700)], [{ start: 2500.1, end: 3000 }]],
    ["a Ctrl combination in between", [letter(1000), letter(1100), { ...ctrlC, t: 1200 }, letter(1300), letter(1400)], []],
    ["Enter in between", [letter(0), letter(100), letter(200), key(300, "Enter", null), letter(400), letter(500), letter(600)],
      [{ start: 0, end: 500 }, { start: 400, end: 900 }]],
    ["Backspace, Space and repeats", [letter(0), key(100, "Backspace", null), key(200, "Space", " "), key(300, "A", "a", { repeat: true })],
      [{ start: 0, end: 600 }]],
  ])("%s", (_name, keys, runs) => {
    expect(typingRuns(events(10000, { keys }))).toEqual(runs);
  });
});

describe("removeRange", () => {
  const list = [
    { start: 0, end: 100, kind: "a" },
    { start: 100, end: 300, kind: "b" },
    { start: 300, end: 400, kind: "c" },
  ];
  it.each([
    ["nothing it does not overlap", 100, 100, list],
    ["the middle of one", 150, 250, [list[0], { start: 100, end: 150, kind: "b" }, { start: 250, end: 300, kind: "b" }, list[2]]],
    ["across several", 50, 350, [{ start: 0, end: 50, kind: "a" }, { start: 350, end: 400, kind: "c" }]],
    ["one exactly", 100, 300, [list[0], list[2]]],
    ["everything", -10, 1000, []],
  ])("cuts %s", (_name, a, b, expected) => {
    expect(removeRange(list, a, b)).toEqual(expected);
  });
});

describe("buildTimeWarp: trims", () => {
  it.each([
    ["empty events", {}],
    ["a trim end beyond the duration", { trim: { start: 0, end: 15000 } }],
    ["smart speed on without frames or keys", { idle: true, typing: true }],
  ])("gives one normal segment for %s, mapping as the identity", (_name, o) => {
    const w = buildTimeWarp(events(10000), settings(10000, o));
    expect(w.segments).toEqual([{ start: 0, end: 10000, speed: 1, kind: "normal", outStart: 0, outEnd: 10000 }]);
    expect(w.outDuration).toBe(10000);
    for (const t of [0, 1234.5, 10000]) {
      expect(w.toOut(t)).toBe(t);
      expect(w.toSrc(t)).toBe(t);
    }
  });

  it("cuts the trimmed start and end", () => {
    const w = buildTimeWarp(events(10000), settings(10000, { trim: { start: 1000, end: 9000 } }));
    expect(w.segments).toEqual([
      { start: 0, end: 1000, speed: 0, kind: "cut", outStart: 0, outEnd: 0 },
      { start: 1000, end: 9000, speed: 1, kind: "normal", outStart: 0, outEnd: 8000 },
      { start: 9000, end: 10000, speed: 0, kind: "cut", outStart: 8000, outEnd: 8000 },
    ]);
    expect(w.duration).toBe(10000);
    expect(w.outDuration).toBe(8000);
    expect([500, 1000, 5000, 9500].map((t) => w.toOut(t))).toEqual([0, 0, 4000, 8000]);
    expect([0, 4000, 8000].map((o) => w.toSrc(o))).toEqual([1000, 5000, 9000]);
    expect(w.firstSrc).toBe(1000);
  });

  it.each([
    ["before the start", { start: 6000, end: 4000 }],
    ["at the start", { start: 5000, end: 5000 }],
    ["at zero", { start: 0, end: 0 }],
  ])("cuts everything with the trim end %s", (_name, trim) => {
    const w = buildTimeWarp(events(10000), settings(10000, { trim }));
    expect(w.segments.every((s) => s.kind === "cut" && s.speed === 0)).toBe(true);
    expect(w.segments.at(-1)!.end).toBe(10000);
    expect(w.outDuration).toBe(0);
    expect(w.toSrc(0)).toBe(0);
    expect(w.toSrc(500)).toBe(0);
    expect(w.toOut(7000)).toBe(0);
    expect(w.firstSrc).toBe(0);
  });

  it("gives a single empty normal segment for a zero duration", () => {
    const w = buildTimeWarp(events(0, { frames: [0, 1] }), settings(0, { idle: true, typing: true }));
    expect(w.segments).toEqual([{ start: 0, end: 0, speed: 1, kind: "normal", outStart: 0, outEnd: 0 }]);
    expect(w.outDuration).toBe(0);
    expect(w.toOut(100)).toBe(0);
    expect(w.toSrc(100)).toBe(0);
  });
});

describe("buildTimeWarp: idle stretches", () => {
  it("fast-forwards between moments, the recording's ends included, keeping 250 ms margins", () => {
    const w = buildTimeWarp(quietMiddle, settings(10000, { idle: true, idleSpeed: 8 }));
    expect(spans(w)).toEqual([
      [0, 250, "normal", 1],
      [250, 1750, "idle", 8],
      [1750, 2250, "normal", 1],
      [2250, 6750, "idle", 8],
      [6750, 7250, "normal", 1],
      [7250, 9750, "idle", 8],
      [9750, 10000, "normal", 1],
    ]);
    const middle = w.segments[3]!;
    expect(middle.outEnd - middle.outStart).toBe(562.5);
    expect(w.outDuration).toBe(250 + 187.5 + 500 + 562.5 + 500 + 312.5 + 250);
  });

  it.each([
    ["exactly 1000 ms", 1000, [[2250, 2750]]],
    ["999 ms", 999, []],
  ])("between moments %s apart", (_name, gap, expected) => {
    const b = 2000 + gap;
    const e = events(b, { frames: [0, 1, 2000, 0.5, b, 0.5] });
    const w = buildTimeWarp(e, settings(b, { idle: true }));
    const idle = w.segments.filter((s) => s.kind === "idle" && s.start > 2000).map((s) => [s.start, s.end]);
    expect(idle).toEqual(expected);
  });

  it.each([
    ["a press", [4000, 0, 10, 10, -1]],
    ["a release", [1990, 0, 10, 10, 4000]],
  ])("is broken by %s of a button", (_name, clicks) => {
    const w = buildTimeWarp(events(10000, { ...quietMiddle, clicks }), settings(10000, { idle: true }));
    const idle = w.segments.filter((s) => s.kind === "idle" && s.start > 2000 && s.end < 7000).map((s) => [s.start, s.end]);
    expect(idle).toEqual([[2250, 3750], [4250, 6750]]);
  });

  it.each([
    ["off", { idle: false }],
    ["at speed 1", { idle: true, idleSpeed: 1 }],
  ])("stays out when smart idle speed is %s", (_name, o) => {
    expect(spans(buildTimeWarp(quietMiddle, settings(10000, o)))).toEqual([[0, 10000, "normal", 1]]);
  });

  it("takes the project's duration as the last moment, not the events file's", () => {
    const e = events(12000, { frames: [0, 1, 2000, 0.5, 11500, 0.5] });
    const w = buildTimeWarp(e, settings(10000, { idle: true }));
    expect(w.segments.at(-1)!.end).toBe(10000);
    expect(spans(w).slice(-2)).toEqual([
      [1750, 2250, "normal", 1],
      [2250, 10000, "idle", 8],
    ]);
  });
});

describe("buildTimeWarp: typing pauses", () => {
  const typed = [letter(1000), letter(1400), letter(1800)];
  it.each([
    ["screens that react 33.3 ms later", [0, 1, 1033.3, 0.01, 1433.3, 0.01, 1833.3, 0.01]],
    ["no reacting frame", []],
  ])("squeezes the pauses of a run, with %s", (_name, frames) => {
    const e = events(3000, { frames, keys: typed });
    expect(typingRuns(e)).toEqual([{ start: 1000, end: 2100 }]);
    const typing = buildTimeWarp(e, settings(3000, { typing: true })).segments.filter((s) => s.kind === "typing");
    expect(typing).toHaveLength(2);
    const expected = [[1093.3, 1433.3], [1493.3, 1833.3]];
    typing.forEach((s, i) => {
      expect(s.start).toBeCloseTo(expected[i]![0]!, 1);
      expect(s.end).toBeCloseTo(expected[i]![1]!, 1);
      expect(s.speed).toBe(TYPING_PAUSE_SPEED);
      expect(s.outEnd - s.outStart).toBeCloseTo(340 / 1000, 9);
    });
  });

  it("leaves two keys alone and pauses of 10 ms or less at normal speed", () => {
    const pair = events(3000, { frames: [0, 1, 1033.3, 0.1, 1433.3, 0.1], keys: typed.slice(0, 2) });
    expect(spans(buildTimeWarp(pair, settings(3000, { typing: true })))).toEqual([[0, 3000, "normal", 1]]);

    // The keys at 1000 and 1070 show at 1010 and 1080: the pause after the kept 60 ms is exactly 10 ms.
    const short = events(3000, { frames: [0, 1, 1010, 0.1, 1080, 0.1, 1500, 0.1], keys: [letter(1000), letter(1070), letter(1400)] });
    expect(spans(buildTimeWarp(short, settings(3000, { typing: true })))).toEqual([
      [0, 1140, "normal", 1],
      [1140, 1500, "typing", 1000],
      [1500, 3000, "normal", 1],
    ]);
    const longer = events(3000, { ...short, frames: [0, 1, 1010, 0.1, 1080.5, 0.1, 1500, 0.1] });
    expect(spans(buildTimeWarp(longer, settings(3000, { typing: true }))).slice(0, 3)).toEqual([
      [0, 1070, "normal", 1],
      [1070, 1080.5, "typing", 1000],
      [1080.5, 1140.5, "normal", 1],
    ]);
  });

  it("gives no idle stretch whose bound lies inside a typing run while typing acceleration is on", () => {
    const e = events(3000, { frames: [0, 1, 1033.3, 0.01, 1433.3, 0.01, 1833.3, 0.01], keys: typed });
    const kinds = (typing: boolean) =>
      buildTimeWarp(e, settings(3000, { idle: true, typing })).segments.filter((s) => s.kind === "idle").map((s) => [s.start, s.end]);
    expect(kinds(true)).toEqual([]);
    // Off, the pauses before the first key and after the last one count as idle.
    const off = kinds(false);
    expect(off).toHaveLength(2);
    expect(off[0]).toEqual([250, 750]);
    expect(off[1]![0]).toBeCloseTo(2083.3, 1);
    expect(off[1]![1]).toBe(2750);
  });
});

describe("buildTimeWarp: user segments", () => {
  it("replaces smart speed where a user segment lies over an idle stretch", () => {
    const w = buildTimeWarp(quietMiddle, settings(10000, { idle: true, segments: [user("u1", 3000, 4000, 4)] }));
    expect(spans(w).slice(2, 7)).toEqual([
      [1750, 2250, "normal", 1],
      [2250, 3000, "idle", 8],
      [3000, 4000, "user", 4],
      [4000, 6750, "idle", 8],
      [6750, 7250, "normal", 1],
    ]);
    expect(w.segments[4]!.userId).toBe("u1");
    expect(w.segments[3]!.userId).toBeUndefined();
  });

  it("keeps smart speed out of a user segment at speed 1", () => {
    const w = buildTimeWarp(quietMiddle, settings(10000, { idle: true, segments: [user("n1", 2000, 5000, 1)] }));
    expect(spans(w).slice(2, 5)).toEqual([
      [1750, 2000, "normal", 1],
      [2000, 5000, "user", 1],
      [5000, 6750, "idle", 8],
    ]);
  });

  it.each([
    ["overlapping: the later start decides the overlap", [user("b", 3000, 7000, 4), user("a", 1000, 5000, 2)],
      [[0, 1000, "normal", 1], [1000, 3000, "user", 2], [3000, 7000, "user", 4], [7000, 10000, "normal", 1]]],
    ["nested: the inner one splits the outer", [user("a", 1000, 8000, 2), user("b", 3000, 4000, 0)],
      [[0, 1000, "normal", 1], [1000, 3000, "user", 2], [3000, 4000, "cut", 0], [4000, 8000, "user", 2], [8000, 10000, "normal", 1]]],
    ["equal starts: the later stored one wins", [user("a", 1000, 5000, 2), user("b", 1000, 3000, 4)],
      [[0, 1000, "normal", 1], [1000, 3000, "user", 4], [3000, 5000, "user", 2], [5000, 10000, "normal", 1]]],
    ["beyond the recording: clipped or gone", [user("a", -500, 1000, 2), user("b", 9000, 12000, 0), user("c", 11000, 12000, 2), user("d", -2000, -1000, 2)],
      [[0, 1000, "user", 2], [1000, 9000, "normal", 1], [9000, 10000, "cut", 0]]],
    ["empty or unusable: ignored", [user("a", 4000, 4000, 2), user("b", 5000, 4000, 2), user("c", 1000, 2000, -1), user("d", 1000, 2000, NaN)],
      [[0, 10000, "normal", 1]]],
  ])("%s", (_name, segments, expected) => {
    expect(spans(buildTimeWarp(events(10000), settings(10000, { segments })))).toEqual(expected);
  });

  it("names the user entry each piece comes from", () => {
    const w = buildTimeWarp(events(10000), settings(10000, { segments: [user("a", 1000, 8000, 2), user("b", 3000, 4000, 0)] }));
    expect(w.segments.map((s) => s.userId)).toEqual([undefined, "a", "b", "a", undefined]);
  });

  it("is cut by the trims", () => {
    const w = buildTimeWarp(events(10000), settings(10000, { trim: { start: 2000, end: 8000 }, segments: [user("a", 1000, 3000, 2), user("b", 7000, 9500, 4)] }));
    expect(spans(w)).toEqual([
      [0, 2000, "cut", 0],
      [2000, 3000, "user", 2],
      [3000, 7000, "normal", 1],
      [7000, 8000, "user", 4],
      [8000, 10000, "cut", 0],
    ]);
    expect(w.firstSrc).toBe(2000);
  });
});

describe("time warp mapping", () => {
  const w = buildTimeWarp(events(10000), settings(10000, { segments: [user("f", 1000, 3000, 2), user("c", 4000, 6000, 0)] }));

  it("lays the segments out on the output axis", () => {
    expect(w.segments.map((s) => [s.outStart, s.outEnd])).toEqual([[0, 1000], [1000, 2000], [2000, 3000], [3000, 3000], [3000, 7000]]);
  });

  it.each([
    [-50, 0],
    [500, 500],
    [2000, 1500],
    [3500, 2500],
    [4000, 3000],
    [5000, 3000],
    [6000, 3000],
    [8000, 5000],
    [10000, 7000],
    [20000, 7000],
  ])("toOut(%s) = %s", (t, o) => {
    expect(w.toOut(t)).toBe(o);
  });

  it.each([
    [-1, 0],
    [1000, 1000],
    [1500, 2000],
    [2999, 3999],
    [3000, 6000],
    [5000, 8000],
    [7000, 10000],
    [9000, 10000],
  ])("toSrc(%s) = %s", (o, t) => {
    expect(w.toSrc(o)).toBe(t);
  });

  it.each([
    [-100, 0],
    [0, 0],
    [999, 0],
    [1000, 1],
    [4500, 3],
    [6000, 4],
    [99999, 4],
  ])("segmentAt(%s) is segment %s", (t, index) => {
    expect(w.segmentAt(t)).toBe(w.segments[index]);
  });

  it("starts playing after a cut at the start", () => {
    const cutStart = buildTimeWarp(events(10000), settings(10000, { trim: { start: 500, end: 10000 }, segments: [user("c", 0, 2000, 0)] }));
    expect(cutStart.firstSrc).toBe(2000);
    expect(cutStart.toSrc(0)).toBe(2000);
  });

  it("is immutable", () => {
    expect(Object.isFrozen(w)).toBe(true);
    expect(Object.isFrozen(w.segments)).toBe(true);
    expect(w.segments.every((s) => Object.isFrozen(s))).toBe(true);
  });
});

describe("time warp invariants over random settings", () => {
  // A small deterministic generator, so a failing case can be replayed.
  function rng(seed: number): () => number {
    let s = seed >>> 0;
    return () => {
      s = (s * 1664525 + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }

  it.each([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])("seed %s", (seed) => {
    const r = rng(seed);
    const n = Math.round(r() * 30000);
    const frames: number[] = [];
    for (let t = 0; t <= n; t += 33.3) frames.push(t, r() < 0.05 ? r() : r() < 0.5 ? 0 : 0.001);
    const keys: KeyEvent[] = [];
    let t = r() * 1000;
    while (t < n) {
      keys.push(r() < 0.9 ? letter(t) : key(t, "Enter", null));
      t += r() < 0.8 ? 50 + r() * 300 : 1000 + r() * 4000;
    }
    const clicks: number[] = [];
    for (let c = r() * 3000; c < n; c += 500 + r() * 5000) clicks.push(c, 0, 10, 10, r() < 0.2 ? -1 : c + r() * 800);
    const segments: SpeedSegment[] = [];
    const count = Math.floor(r() * 5);
    for (let i = 0; i < count; i++) {
      const start = r() * n * 1.2 - n * 0.1;
      segments.push(user(`s${i}`, start, start + r() * n * 0.4, [0, 0.5, 1, 2, 4, 16][Math.floor(r() * 6)]!));
    }
    const trimStart = r() < 0.5 ? 0 : r() * n;
    const trim = { start: trimStart, end: r() < 0.3 ? n : trimStart + (r() - 0.2) * n };
    const s = settings(n, { idle: r() < 0.7, idleSpeed: [2, 4, 8, 16][Math.floor(r() * 4)]!, typing: r() < 0.7, trim, segments });
    const w = buildTimeWarp(events(n, { frames, keys, clicks }), s);

    const segs = w.segments;
    expect(segs[0]!.start).toBe(0);
    expect(segs[0]!.outStart).toBe(0);
    expect(segs.at(-1)!.end).toBe(n);
    expect(w.outDuration).toBe(segs.at(-1)!.outEnd);
    segs.forEach((g, i) => {
      if (n > 0) expect(g.end).toBeGreaterThan(g.start);
      expect(g.outEnd).toBeCloseTo(g.speed === 0 ? g.outStart : g.outStart + (g.end - g.start) / g.speed, 9);
      expect(g.speed === 0).toBe(g.kind === "cut");
      if (i > 0) {
        expect(g.start).toBe(segs[i - 1]!.end);
        expect(g.outStart).toBe(segs[i - 1]!.outEnd);
      }
    });

    // Output time never runs backwards, and every played source time comes back from the output axis.
    let last = -Infinity;
    for (let k = 0; k <= 200; k++) {
      const src = (n * k) / 200;
      const out = w.toOut(src);
      expect(out).toBeGreaterThanOrEqual(last);
      last = out;
      const g = w.segmentAt(src);
      if (g.speed > 0 && g.speed < 1000 && src > g.start && src < g.end) expect(w.toSrc(out)).toBeCloseTo(src, 6);
    }
    expect(w.toOut(w.firstSrc)).toBe(0);
  });
});

describe("formatTime", () => {
  it.each([
    [0, "0:00.0"],
    [61234, "1:01.2"],
    [59960, "1:00.0"],
    [3600000 + 2 * 60000 + 5000, "62:05.0"],
    [-1500, "0:00.0"],
    [50, "0:00.1"],
    [9949, "0:09.9"],
  ])("%s ms reads %s", (ms, text) => {
    expect(formatTime(ms)).toBe(text);
  });
});

describe("tickStep", () => {
  it.each([
    [0.1, 70, 1000],
    [1, 70, 100],
    [0.3, 70, 250],
    [0.1, 10, 100],
    [0.1, 25, 250],
    [0.001, 70, 120000],
    [0.0001, 70, 600000],
  ])("at %s px per ms and at least %s px is %s ms", (pxPerMs, minPx, step) => {
    expect(tickStep(pxPerMs, minPx)).toBe(step);
  });

  it("asks for 70 px by default", () => {
    expect(tickStep(0.1)).toBe(1000);
    expect(tickStep(0.07)).toBe(1000);
  });
});
