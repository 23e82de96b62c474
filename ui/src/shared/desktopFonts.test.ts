// The editor's named fonts on a desktop that has other ones.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FONT_FAMILIES } from "./editor/annotationModel";
import { fontString } from "./editor/shapeRenderer";
import {
  applyTextScale,
  choiceOf,
  familyList,
  fontChoices,
  realFamily,
  TEXT_SCALE_EVENT,
  type DesktopFonts,
} from "./desktopFonts";

// A GNOME-like desktop: its own interface font, and no handwriting font (fontconfig's cursive
// falls back to the sans-serif).
const gnome: DesktopFonts = {
  interface: "Cantarell",
  sansSerif: "Noto Sans",
  serif: "Noto Serif",
  monospace: "DejaVu Sans Mono",
  cursive: "Noto Sans",
};

describe("on a desktop that named its fonts", () => {
  beforeEach(() => {
    globalThis.__KELVO__ = { dispatch() {}, desktopFonts: gnome };
  });
  afterEach(() => {
    delete globalThis.__KELVO__;
  });

  it.each([
    ["Segoe UI Variable Text", "Cantarell"],
    ["Segoe UI", "Cantarell"],
    ["Arial", "Noto Sans"],
    ["Georgia", "Noto Serif"],
    ["Consolas", "DejaVu Sans Mono"],
    ["Segoe Print", "Noto Sans"],
    ["Z003", "Z003"],
  ])("draws %s in %s", (named, real) => {
    expect(realFamily(named)).toBe(real);
  });

  it("lists each real font once under its own name, keeping the first name that has it", () => {
    expect(fontChoices(FONT_FAMILIES)).toEqual([
      { value: "Segoe UI Variable Text", label: "Cantarell" },
      { value: "Arial", label: "Noto Sans" },
      { value: "Georgia", label: "Noto Serif" },
      { value: "Consolas", label: "DejaVu Sans Mono" },
    ]);
  });

  it.each([
    ["Segoe UI", "Segoe UI Variable Text"],
    ["Segoe Print", "Arial"],
    ["Georgia", "Georgia"],
    ["Comic Sans MS", "Comic Sans MS"],
  ])("shows a text in %s as the choice %s", (family, choice) => {
    expect(choiceOf(FONT_FAMILIES, family)).toBe(choice);
  });

  it("gives canvas and style sheet the real fonts, the interface font behind every other", () => {
    expect(fontString(20, false)).toBe('400 20px "Cantarell", system-ui, sans-serif');
    expect(fontString(15, true, true, "Georgia")).toBe('italic 700 15px "Noto Serif", "Cantarell", system-ui, sans-serif');
    expect(familyList("Segoe UI")).toBe('"Cantarell", system-ui, sans-serif');
  });
});

describe("without the native side", () => {
  it("keeps the named fonts, each a choice of its own", () => {
    expect(realFamily("Georgia")).toBe("Georgia");
    expect(fontChoices(FONT_FAMILIES).map((c) => c.label)).toEqual([...FONT_FAMILIES]);
    expect(fontString(20, false)).toBe('400 20px "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif');
  });
});

describe("the desktop's text size", () => {
  afterEach(() => {
    delete globalThis.__KELVO__;
  });

  const root = () => {
    const values = new Map<string, string>();
    return { values, style: { setProperty: (name: string, value: string) => void values.set(name, value) } };
  };

  it.each([
    [1.5, "1.5"],
    [2, "2"],
    [0.75, "0.75"],
    // What the native side could not have meant leaves the text at its own size.
    [undefined, "1"],
    [0, "1"],
    [-1.5, "1"],
    [Number.NaN, "1"],
    [Number.POSITIVE_INFINITY, "1"],
    ["1.5", "1"],
  ])("gives the style sheet %s as %s", (given, set) => {
    globalThis.__KELVO__ = { dispatch() {}, textScale: given as number };
    const r = root();
    applyTextScale(r as unknown as HTMLElement, new EventTarget());
    expect(r.values.get("--text-scale")).toBe(set);
  });

  it("follows a change the native side announces", () => {
    globalThis.__KELVO__ = { dispatch() {}, textScale: 1 };
    const r = root();
    const window = new EventTarget();
    applyTextScale(r as unknown as HTMLElement, window);
    globalThis.__KELVO__.textScale = 1.25;
    expect(r.values.get("--text-scale")).toBe("1");
    window.dispatchEvent(new Event(TEXT_SCALE_EVENT));
    expect(r.values.get("--text-scale")).toBe("1.25");
  });
});
