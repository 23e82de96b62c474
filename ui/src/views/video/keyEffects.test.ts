// Key caps, grouping, visible labels, the panel's layout, and drawing calls recorded on a fake
// context; the pixels are checked in keyEffects.browser.test.ts.
import { describe, expect, it } from "vitest";
import type { Context2D } from "../../shared/editor/shapeRenderer";
import { buildTimeWarp, emptyRecordingEvents, type KeyEvent } from "./timeWarp";
import { defaultVideoSettings } from "./videoSettings";
import {
  buildKeyOverlayItems,
  drawClickRing,
  drawKeystrokes,
  easeOutCubic,
  isComboKey,
  isTypedText,
  keyCapLabel,
  keyCaps,
  keyPanelLayout,
  keyTextTail,
  visibleKeyLabels,
  type KeyOverlayItem,
  type KeystrokeInputs,
  type VisibleKeyLabel,
} from "./keyEffects";

type Mods = Partial<Pick<KeyEvent, "ctrl" | "alt" | "shift" | "win" | "repeat" | "text">>;

/** A key with no text, as named keys and keys under Ctrl, Alt or Win are recorded. */
const press = (t: number, key: string, mods: Mods = {}): KeyEvent => ({
  t,
  key,
  text: null,
  ctrl: false,
  alt: false,
  shift: false,
  win: false,
  repeat: false,
  ...mods,
});
/** A key that types ch; Space and Backspace by their names. */
const typed = (t: number, ch: string): KeyEvent =>
  ch === " " ? press(t, "Space", { text: " " }) : ch === "\b" ? press(t, "Backspace") : press(t, ch.toUpperCase(), { text: ch });
/** Typing text from t, one key every `every` ms. */
const typing = (t: number, text: string, every = 100): KeyEvent[] => [...text].map((ch, i) => typed(t + i * every, ch));
const ctrl = (t: number, key: string, mods: Mods = {}) => press(t, key, { ctrl: true, ...mods });

const identity = (t: number) => t;
const capsAt = (items: readonly KeyOverlayItem[], outT: number, toOut = identity) =>
  visibleKeyLabels(items, toOut, outT).map((l) => l.caps);
/** The caps of every label, each shown at its last key. */
const shownCaps = (keys: KeyEvent[], mode: string) =>
  buildKeyOverlayItems(keys, mode).flatMap((item) => capsAt([item], item.last));

describe("key caps", () => {
  it.each([
    ["Enter", "⏎ Enter"],
    ["Tab", "Tab ⇥"],
    ["Escape", "Esc"],
    ["Backspace", "⌫"],
    ["Delete", "Del"],
    ["Space", "Space"],
    ["Insert", "Ins"],
    ["ArrowLeft", "←"],
    ["ArrowRight", "→"],
    ["ArrowUp", "↑"],
    ["ArrowDown", "↓"],
    ["PageUp", "PgUp"],
    ["PageDown", "PgDn"],
    ["CapsLock", "Caps"],
    ["F5", "F5"],
    ["F12", "F12"],
    ["a", "A"],
    ["7", "7"],
    ["é", "É"],
    ["😀", "😀"],
    ["Num7", "Num 7"],
    ["Num5", "Num 5"],
    ["NumLock", "Num Lock"],
    ["Num*", "Num *"],
    ["Num+", "Num +"],
    ["Home", "Home"],
    ["End", "End"],
    ["Pause", "Pause"],
    ["ContextMenu", "ContextMenu"],
    ["ScrollLock", "ScrollLock"],
    ["Fn", "Fn"],
    ["toString", "toString"],
  ])("%s shows as %s", (key, cap) => {
    expect(keyCapLabel(key)).toBe(cap);
  });

  it("puts the modifiers first, in the order Win, Ctrl, Alt, Shift", () => {
    expect(keyCaps(press(0, "S", { shift: true, alt: true, ctrl: true, win: true }))).toEqual(["Win", "Ctrl", "Alt", "Shift", "S"]);
    expect(keyCaps(press(0, "Z", { shift: true, ctrl: true }))).toEqual(["Ctrl", "Shift", "Z"]);
    expect(keyCaps(press(0, "ArrowLeft"))).toEqual(["←"]);
  });

  it.each([
    ["a letter", typed(0, "a"), false, true],
    ["Shift+letter", press(0, "A", { shift: true, text: "A" }), false, true],
    ["Space", typed(0, " "), false, true],
    ["Backspace", typed(0, "\b"), false, true],
    ["Ctrl+C", ctrl(0, "C"), true, false],
    ["Alt+F", press(0, "F", { alt: true }), true, false],
    ["Win+E", press(0, "E", { win: true }), true, false],
    ["Enter", press(0, "Enter"), true, false],
    ["Home", press(0, "Home"), true, false],
    ["F5", press(0, "F5"), true, false],
    ["CapsLock", press(0, "CapsLock"), false, false],
    ["Escape", press(0, "Escape"), true, false],
  ])("%s: combo key %s, typed text %s", (_, event, combo, text) => {
    expect([isComboKey(event), isTypedText(event)]).toEqual([combo, text]);
  });
});

describe("grouping", () => {
  it.each([
    ["within 1200 ms", 500, [["Ctrl", "C", "×3"]]],
    ["exactly 1200 ms apart", 1200, [["Ctrl", "C", "×3"]]],
    ["1201 ms apart", 1201, [["Ctrl", "C"], ["Ctrl", "C"], ["Ctrl", "C"]]],
    ["1300 ms apart", 1300, [["Ctrl", "C"], ["Ctrl", "C"], ["Ctrl", "C"]]],
  ])("Ctrl+C three times %s", (_, gap, labels) => {
    const keys = [ctrl(1000, "C"), ctrl(1000 + gap, "C"), ctrl(1000 + 2 * gap, "C")];
    const items = buildKeyOverlayItems(keys, "shortcuts");
    expect(items.map((i) => i.caps.join("+"))).toEqual(labels.map(() => "Ctrl+C"));
    expect(shownCaps(keys, "shortcuts")).toEqual(labels);
    if (labels.length === 1) expect(items[0]).toMatchObject({ start: 1000, last: 1000 + 2 * gap, count: 3 });
  });

  it("shows the three Ctrl+C labels 1300 ms apart one at a time", () => {
    const items = buildKeyOverlayItems([ctrl(0, "C"), ctrl(1300, "C"), ctrl(2600, "C")], "shortcuts");
    for (const outT of [500, 1800, 3100]) expect(capsAt(items, outT)).toEqual([["Ctrl", "C"]]);
    expect(capsAt(items, 1100)).toEqual([]);
  });

  it("counts only identical combinations: Ctrl+C then Ctrl+Shift+C starts a new label", () => {
    const items = buildKeyOverlayItems([ctrl(0, "C"), ctrl(100, "C", { shift: true }), ctrl(200, "C", { shift: true })], "all");
    expect(items.map((i) => [i.caps, i.count])).toEqual([
      [["Ctrl", "C"], 1],
      [["Ctrl", "Shift", "C"], 2],
    ]);
  });

  it("extends a held arrow's one label until 1000 ms after its last auto-repeat", () => {
    const keys = [press(0, "ArrowRight"), ...[500, 530, 560, 3000].map((t) => press(t, "ArrowRight", { repeat: true }))];
    const items = buildKeyOverlayItems(keys, "shortcuts");
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ kind: "combo", caps: ["→"], count: 1, start: 0, last: 3000 });
    expect(capsAt(items, 3999)).toEqual([["→"]]);
    expect(capsAt(items, 4000)).toEqual([]);
  });

  it("lets any auto-repeat extend the last combination, but not a typed-text label", () => {
    const extended = buildKeyOverlayItems([ctrl(0, "S"), press(800, "ArrowDown", { repeat: true })], "all");
    expect(extended.map((i) => [i.caps, i.last])).toEqual([[["Ctrl", "S"], 800]]);
    const afterText = buildKeyOverlayItems([typed(0, "a"), press(100, "ArrowDown", { repeat: true })], "all");
    expect(afterText.map((i) => i.kind)).toEqual(["text", "combo"]);
  });

  it.each([
    ["shortcuts", [["combo", ["Ctrl", "V"], 2]]],
    [
      "all",
      [
        ["combo", ["Ctrl", "V"], 1],
        ["text", [], 1],
        ["combo", ["Ctrl", "V"], 1],
      ],
    ],
  ])("a typed letter between two Ctrl+V in mode %s", (mode, expected) => {
    const items = buildKeyOverlayItems([ctrl(0, "V"), typed(300, "x"), ctrl(600, "V")], mode);
    expect(items.map((i) => [i.kind, i.caps, i.count])).toEqual(expected);
  });

  it.each([
    ["a plain letter", [typed(0, "a")], []],
    ["Shift+letter", [press(0, "A", { shift: true, text: "A" })], []],
    ["Space", [typed(0, " ")], []],
    ["Backspace", [typed(0, "\b")], []],
    ["Enter", [press(0, "Enter")], [["⏎ Enter"]]],
    ["Escape", [press(0, "Escape")], [["Esc"]]],
    ["Ctrl+Shift+Z", [ctrl(0, "Z", { shift: true })], [["Ctrl", "Shift", "Z"]]],
    ["F5", [press(0, "F5")], [["F5"]]],
    ["keypad 7", [press(0, "Num7")], [["Num 7"]]],
    ["Ctrl+keypad 7", [ctrl(0, "Num7")], [["Ctrl", "Num 7"]]],
    ["CapsLock", [press(0, "CapsLock")], [["Caps"]]],
    ["Tab", [press(0, "Tab")], [["Tab ⇥"]]],
    ["an arrow", [press(0, "ArrowUp")], [["↑"]]],
    ["Alt+Tab", [press(0, "Tab", { alt: true })], [["Alt", "Tab ⇥"]]],
    ["Win+Shift+S", [press(0, "S", { win: true, shift: true })], [["Win", "Shift", "S"]]],
  ])('mode "shortcuts": %s', (_, keys, labels) => {
    expect(shownCaps(keys, "shortcuts")).toEqual(labels);
  });

  it("refuses a mode it does not know", () => {
    expect(() => buildKeyOverlayItems([], "everything")).toThrow('unknown keystroke mode "everything"');
  });

  it("groups keys listed out of order as if in order, and leaves the list alone", () => {
    const keys = [ctrl(1000, "C"), ctrl(0, "C"), ctrl(500, "C")];
    expect(buildKeyOverlayItems(keys, "shortcuts").map((i) => [i.start, i.last, i.count])).toEqual([[0, 1000, 3]]);
    expect(keys.map((k) => k.t)).toEqual([1000, 0, 500]);
  });

  it("freezes the items, their caps and their steps", () => {
    const items = buildKeyOverlayItems([ctrl(0, "C"), ...typing(100, "hi")], "all");
    expect(Object.isFrozen(items)).toBe(true);
    for (const item of items) {
      expect([item, item.caps, item.steps, ...item.steps].every((o) => Object.isFrozen(o))).toBe(true);
    }
    expect(() => (items as KeyOverlayItem[]).push(items[0]!)).toThrow(TypeError);
    expect(() => ((items[0]!.caps as string[])[0] = "Alt")).toThrow(TypeError);
  });
});

describe('typed text in mode "all"', () => {
  it('grows one label "h", "he", … "hello" as each key is reached', () => {
    const items = buildKeyOverlayItems(typing(1000, "hello"), "all");
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ kind: "text", start: 1000, last: 1400, caps: [], count: 1 });
    expect(items[0]!.steps).toEqual(["h", "he", "hel", "hell", "hello"].map((text, i) => ({ t: 1000 + 100 * i, text })));
    expect([999, 1000, 1099, 1100, 1250, 1400, 2399].map((t) => capsAt(items, t))).toEqual([
      [],
      [["h"]],
      [["h"]],
      [["he"]],
      [["hel"]],
      [["hello"]],
      [["hello"]],
    ]);
    expect(capsAt(items, 2400)).toEqual([]);
  });

  it.each([
    [1000, ["hello world"]],
    [1001, ["hello", " world"]],
  ])("a pause of %s ms before the next key gives the labels %j", (pause, texts) => {
    const keys = [...typing(0, "hello"), ...typing(400 + pause, " world")];
    const items = buildKeyOverlayItems(keys, "all");
    expect(items.map((i) => i.steps.at(-1)!.text)).toEqual(texts);
  });

  it("takes the last character off with Backspace, a whole surrogate pair included", () => {
    const steps = (text: string) => buildKeyOverlayItems(typing(0, text), "all")[0]!.steps.map((s) => s.text);
    expect(steps("ab\bc")).toEqual(["a", "ab", "a", "ac"]);
    expect(steps("\b\ba")).toEqual(["", "", "a"]);
    const emoji = [typed(0, "a"), press(100, "😀", { text: "😀" }), typed(200, "\b")];
    expect(buildKeyOverlayItems(emoji, "all")[0]!.steps.map((s) => s.text)).toEqual(["a", "a😀", "a"]);
  });

  it("hides the label while its text is blank, and drops a label that is never more than blanks", () => {
    const items = buildKeyOverlayItems(typing(0, "a\b b"), "all");
    expect([0, 100, 200, 300].map((t) => capsAt(items, t))).toEqual([[["a"]], [], [], [[" b"]]]);
    expect(buildKeyOverlayItems(typing(0, "  \b "), "all")).toEqual([]);
    // A dropped blank label still parted the two combinations around it.
    const parted = buildKeyOverlayItems([ctrl(0, "C"), typed(100, " "), ctrl(200, "C")], "all");
    expect(parted.map((i) => [i.kind, i.count])).toEqual([
      ["combo", 1],
      ["combo", 1],
    ]);
  });

  it('shows typed text of 30 characters as "…" and its last 28', () => {
    const text = "abcdefghijklmnopqrstuvwxyz0123";
    const items = buildKeyOverlayItems(typing(0, text, 20), "all");
    expect(capsAt(items, 29 * 20)).toEqual([["…cdefghijklmnopqrstuvwxyz0123"]]);
    expect(capsAt(items, 27 * 20)).toEqual([["abcdefghijklmnopqrstuvwxyz01"]]);
  });

  const emoji = "😀";
  it.each([
    ["28 letters", "a".repeat(28), "a".repeat(28)],
    ["29 letters", "b" + "a".repeat(28), "…" + "a".repeat(28)],
    ["28 emoji (56 code units)", emoji.repeat(28), emoji.repeat(28)],
    ["30 emoji", emoji.repeat(30), "…" + emoji.repeat(28)],
    ["a letter and 28 emoji", "x" + emoji.repeat(28), "…" + emoji.repeat(28)],
    ["an emoji and 28 letters", emoji + "a".repeat(28), "…" + "a".repeat(28)],
    ["28 letters then an emoji", "a".repeat(28) + emoji, "…" + "a".repeat(27) + emoji],
    ["empty", "", ""],
  ])("the tail of %s counts code points", (_, text, tail) => {
    expect(keyTextTail(text)).toBe(tail);
  });
});

describe("visible labels", () => {
  const one = buildKeyOverlayItems([ctrl(1000, "S")], "shortcuts");

  it.each([
    [999, null],
    [1000, 0],
    [1050, 0.5],
    [1100, 1],
    [1850, 1],
    [1925, 0.5],
    [1999.7, 0.002],
    [2000, null],
  ])("at %s ms a label of one key at 1000 ms has alpha %s", (outT, alpha) => {
    const labels = visibleKeyLabels(one, identity, outT);
    if (alpha === null) expect(labels).toEqual([]);
    else expect(labels[0]!.alpha).toBeCloseTo(alpha, 9);
  });

  it("draws only the last three labels, oldest first, each at its own alpha", () => {
    const items = buildKeyOverlayItems([ctrl(0, "A"), ctrl(100, "B"), ctrl(200, "C"), ctrl(300, "D")], "shortcuts");
    const labels = visibleKeyLabels(items, identity, 350);
    expect(labels.map((l) => l.caps[1])).toEqual(["B", "C", "D"]);
    expect(labels.map((l) => l.item)).toEqual(items.slice(1));
    expect(labels.map((l) => l.alpha)).toEqual([1, 1, 0.5]);
    expect(capsAt(items, 1150).map((c) => c[1])).toEqual(["C", "D"]);
  });

  it("counts a hidden blank text label out of the three", () => {
    const keys = [ctrl(0, "A"), ctrl(100, "B"), ctrl(200, "C"), ...typing(300, "x\b")];
    expect(capsAt(buildKeyOverlayItems(keys, "all"), 450).map((c) => c[1])).toEqual(["A", "B", "C"]);
  });

  it("times labels and text steps in output time", () => {
    // Played at double speed: the steps come twice as fast, the hold stays 1000 ms.
    const fast = (t: number) => t / 2;
    const items = buildKeyOverlayItems(typing(0, "hello"), "all");
    expect(capsAt(items, 100, fast)).toEqual([["hel"]]);
    expect(capsAt(items, 1199, fast)).toEqual([["hello"]]);
    expect(capsAt(items, 1200, fast)).toEqual([]);
  });

  it("shows a label whose keys fall inside a cut at the cut's joint", () => {
    // Source 2000 to 4000 is cut: all of it plays at output 2000.
    const cut = (t: number) => (t < 2000 ? t : t < 4000 ? 2000 : t - 2000);
    const items = buildKeyOverlayItems([ctrl(2500, "Z"), ...typing(3000, "ok")], "all");
    const labels = visibleKeyLabels(items, cut, 2050);
    expect(labels.map((l) => [l.caps, l.alpha])).toEqual([
      [["Ctrl", "Z"], 0.5],
      [["ok"], 0.5],
    ]);
    expect(capsAt(items, 3000, cut)).toEqual([]);
  });
});

/** A settings-and-recording record as the controller's effects hold it, with an unwarped clock. */
function inputs(keys: KeyEvent[], height = 1080, over: Partial<KeystrokeInputs["settings"]["keys"]> = {}): KeystrokeInputs {
  const events = { ...emptyRecordingEvents(1920 * (height / 1080), height, 20000), keys };
  const base = defaultVideoSettings(20000);
  const settings = { ...base, speed: { ...base.speed, idle: false, typing: false }, keys: { ...base.keys, ...over } };
  return { events, settings, warp: buildTimeWarp(events, settings), keys: buildKeyOverlayItems(keys, settings.keys.mode) };
}

const label = (item: KeyOverlayItem, caps: string[], alpha = 1): VisibleKeyLabel => ({ item, caps, alpha });

describe("panel layout", () => {
  const measure = (text: string) => 10 * text.length;
  const [counted] = buildKeyOverlayItems([ctrl(0, "C"), ctrl(100, "C"), ctrl(200, "C")], "shortcuts");
  const [text] = buildKeyOverlayItems(typing(0, "×2"), "all");

  it.each([
    [1080, "bottom", 1],
    [720, "bottom", 720 / 1080],
    [480, "bottom", 0.6],
    [2160, "top", 2],
    [1080, "sideways", 1],
  ])("at %s px high and position %s, sizes follow the effect scale %s", (height, position, k) => {
    const effects = inputs([], height, { position });
    const a = 22 * k;
    const p = keyPanelLayout([label(counted!, ["Ctrl", "C", "×3"])], measure, effects);
    const widths = [40, 10, 20].map((w) => w + 1.1 * a);
    expect(p.caps.map((c) => c.w)).toEqual(widths.map((w) => expect.closeTo(w, 9)));
    expect(p.w).toBeCloseTo(widths[0]! + widths[1]! + widths[2]! + 2 * 0.3 * a + 2 * 0.45 * a, 9);
    expect(p.h).toBeCloseTo(1.7 * a + 0.9 * a, 9);
    expect(p.x).toBeCloseTo((effects.events.width - p.w) / 2, 9);
    expect(p.y).toBeCloseTo(position === "top" ? 24 * k : height - p.h - 28 * k, 9);
    expect(p.capTop).toBeCloseTo(p.y + 0.45 * a, 9);
    expect(p.capHeight).toBeCloseTo(1.7 * a, 9);
    expect(p.caps[0]!.x).toBeCloseTo(p.x + 0.45 * a, 9);
    expect(p.caps[1]!.x).toBeCloseTo(p.caps[0]!.x + widths[0]! + 0.3 * a, 9);
    expect(p.caps.map((c) => c.face)).toEqual([true, true, false]);
  });

  it("parts labels by 0.9 a, takes its opacity from the most visible label, and gives typed text a face", () => {
    const effects = inputs([]);
    const p = keyPanelLayout([label(counted!, ["Ctrl", "C", "×3"], 0.25), label(text!, ["×2"], 0.75)], measure, effects);
    expect(p.caps[3]!.x - (p.caps[2]!.x + p.caps[2]!.w)).toBeCloseTo(0.9 * 22, 9);
    expect(p.caps.map((c) => [c.face, c.alpha])).toEqual([
      [true, 0.25],
      [true, 0.25],
      [false, 0.25],
      [true, 0.75],
    ]);
    expect(p.alpha).toBe(0.75);
    expect(p.x + p.w - (p.caps[3]!.x + p.caps[3]!.w)).toBeCloseTo(0.45 * 22, 9);
  });
});

type Call = [string, ...unknown[]];

/** A context that records calls and property sets, keeps the properties, and measures 10 px a character. */
function recorder(scale = 1, globalAlpha = 1): { ctx: Context2D; calls: Call[] } {
  const calls: Call[] = [];
  const props: Record<string, unknown> = { globalAlpha };
  const ctx = new Proxy(props, {
    get: (_, name: string) => {
      if (name in props) return props[name];
      return (...args: unknown[]) => {
        calls.push([name, ...args]);
        if (name === "measureText") return { width: 10 * String(args[0]).length };
        if (name === "getTransform") return { a: scale, b: 0, c: 0, d: scale, e: 0, f: 0 };
        return undefined;
      };
    },
    set: (_, name: string, value) => {
      calls.push([`${name}=`, value]);
      props[name] = value;
      return true;
    },
  }) as unknown as Context2D;
  return { ctx, calls };
}

const named = (calls: Call[], name: string) => calls.filter((c) => c[0] === name);

describe("drawKeystrokes", () => {
  const keys = [ctrl(1000, "C"), ctrl(1100, "C"), press(1200, "Escape")];

  it.each([
    ["keys.show is off", inputs(keys, 1080, { show: false }), 1300],
    ["no label is showing", inputs(keys), 900],
    ["no label is showing any more", inputs(keys), 2200],
    ["the size is 0", inputs(keys, 1080, { size: 0 }), 1300],
  ])("makes no call at all when %s", (_, effects, outT) => {
    const { ctx, calls } = recorder();
    drawKeystrokes(ctx, effects, outT);
    expect(calls).toEqual([]);
  });

  it("fills the panel with its shadow, then each cap's face and lip and its text, inside save and restore", () => {
    const { ctx, calls } = recorder(1, 0.5);
    drawKeystrokes(ctx, inputs(keys), 1250);
    expect(calls[0]).toEqual(["save"]);
    expect(calls.at(-1)).toEqual(["restore"]);
    expect(named(calls, "font=")).toEqual([["font=", '700 22px "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif']]);
    expect(named(calls, "fillStyle=").map((c) => c[1])).toEqual([
      "rgba(18,18,20,0.82)",
      ...["rgba(255,255,255,0.14)", "rgba(255,255,255,0.10)", "#fff"],
      ...["rgba(255,255,255,0.14)", "rgba(255,255,255,0.10)", "#fff"],
      "rgba(255,255,255,0.7)",
      ...["rgba(255,255,255,0.14)", "rgba(255,255,255,0.10)", "#fff"],
    ]);
    expect(named(calls, "shadowColor=").map((c) => c[1])).toEqual(["rgba(0,0,0,0.35)", "transparent"]);
    const shadowOff = calls.findIndex((c) => c[0] === "shadowColor=" && c[1] === "transparent");
    expect(calls.findIndex((c) => c[0] === "fill")).toBeLessThan(shadowOff);
    expect(named(calls, "fill")).toHaveLength(1 + 2 * 3);
    // The Ctrl+C label is fully in; Esc, 50 ms old, is at half: both on top of the caller's 0.5.
    expect(named(calls, "globalAlpha=").map((c) => c[1])).toEqual([0.5, 0.5, 0.5, 0.5, 0.25]);
    const texts = named(calls, "fillText");
    expect(texts.map((c) => c[1])).toEqual(["Ctrl", "C", "×2", "Esc"]);
    const centreY = 1080 - 28 - 0.45 * 22 - (1.7 * 22) / 2;
    for (const c of texts) expect(c[3]).toBeCloseTo(centreY, 9);
  });

  it("draws a cap's text at the cap's centre, the panel 24 px below the top", () => {
    const { ctx, calls } = recorder();
    const effects = inputs([press(0, "Escape")], 1080, { position: "top" });
    drawKeystrokes(ctx, effects, 500);
    const p = keyPanelLayout(visibleKeyLabels(effects.keys, identity, 500), (t) => 10 * t.length, effects);
    const cap = p.caps[0]!;
    expect(p.y).toBe(24);
    expect(named(calls, "fillText")).toEqual([["fillText", "Esc", cap.x + cap.w / 2, p.capTop + p.capHeight / 2]]);
  });

  it.each([
    [1, 1080, 12, 3],
    [2, 1080, 24, 6],
    [1, 2160, 24, 6],
    [0.5, 480, 3.6, 0.9],
  ])("at view scale %s on a %s px recording the shadow blurs %s device px and drops %s", (scale, height, blur, drop) => {
    const { ctx, calls } = recorder(scale);
    drawKeystrokes(ctx, inputs([press(0, "Escape")], height), 500);
    expect(named(calls, "shadowBlur=")[0]![1]).toBeCloseTo(blur, 9);
    expect(named(calls, "shadowOffsetY=")[0]![1]).toBeCloseTo(drop, 9);
  });
});

describe("drawClickRing", () => {
  it.each([
    [0, 28, 7, 0.9, 3.36],
    [0.5, 28, 28 * (0.25 + 0.75 * 0.875), 0.45, 3.36],
    [0.9, 10, 10 * (0.25 + 0.75 * 0.999), 0.09, 2],
  ])("at progress %s and size %s: radius %s, ring opacity %s, line width %s", (p, size, radius, ring, width) => {
    const { ctx, calls } = recorder(1, 0.8);
    drawClickRing(ctx, { x: 40, y: 30 }, p, "#FF9500", size);
    expect(calls[0]).toEqual(["save"]);
    expect(calls.at(-1)).toEqual(["restore"]);
    const [[, x, y, r, from, to]] = named(calls, "arc") as [[string, number, number, number, number, number]];
    expect([x, y, from, to]).toEqual([40, 30, 0, 2 * Math.PI]);
    expect(r).toBeCloseTo(radius, 9);
    const alphas = named(calls, "globalAlpha=").map((c) => c[1] as number);
    expect(alphas[0]).toBeCloseTo(0.8 * ring * 0.3, 9);
    expect(alphas[1]).toBeCloseTo(0.8 * ring, 9);
    expect(named(calls, "lineWidth=")[0]![1]).toBeCloseTo(width, 9);
    expect(calls.map((c) => c[0]).filter((n) => n === "fill" || n === "stroke")).toEqual(["fill", "stroke"]);
    expect([...named(calls, "fillStyle="), ...named(calls, "strokeStyle=")].map((c) => c[1])).toEqual(["#FF9500", "#FF9500"]);
  });

  it.each([1, 1.5, -0.1, Number.NaN])("draws nothing at progress %s", (p) => {
    const { ctx, calls } = recorder();
    drawClickRing(ctx, { x: 0, y: 0 }, p, "#007AFF", 28);
    expect(calls).toEqual([]);
  });
});
