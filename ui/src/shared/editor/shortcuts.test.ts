import { describe, expect, it } from "vitest";
import {
  SHORTCUTS,
  SHORTCUT_ALIASES,
  SHORTCUT_KEY_MAP,
  actionForKey,
  formatShortcutKeys,
  keyString,
  shortcutSections,
  type KeyPress,
  type ShortcutRow,
} from "./shortcuts";

function press(key: string, mods: Partial<Omit<KeyPress, "key">> = {}): KeyPress {
  return { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods };
}

/** A key event that a user could type for a key string of the table. */
function pressFor(keys: string): KeyPress {
  const parts = keys === "+" ? ["+"] : keys.split("+");
  const name = parts.pop()!;
  return press(name === "space" ? " " : name, {
    ctrlKey: parts.includes("ctrl"),
    altKey: parts.includes("alt"),
    shiftKey: parts.includes("shift"),
  });
}

describe("keyString", () => {
  it.each([
    ["Shift+R", press("R", { shiftKey: true }), "r"],
    ["plus typed with Shift", press("+", { shiftKey: true }), "+"],
    ["Shift+Delete keeps Shift", press("Delete", { shiftKey: true }), "shift+delete"],
    ["Shift+Space drops Shift", press(" ", { shiftKey: true }), "space"],
    ["Ctrl+Shift+Z", press("Z", { ctrlKey: true, shiftKey: true }), "ctrl+shift+z"],
    ["Alt+Shift+1 keeps Shift", press("!", { altKey: true, shiftKey: true }), "alt+shift+!"],
    ["Meta counts as Ctrl", press("z", { metaKey: true }), "ctrl+z"],
    ["Ctrl and Meta give one ctrl", press("z", { ctrlKey: true, metaKey: true }), "ctrl+z"],
    ["modifier order", press("ArrowLeft", { shiftKey: true, altKey: true, ctrlKey: true }), "ctrl+alt+shift+arrowleft"],
    ["F1", press("F1"), "f1"],
    ["space", press(" "), "space"],
  ])("%s", (_name, event, expected) => {
    expect(keyString(event)).toBe(expected);
  });
});

describe("actionForKey outside a text edit", () => {
  it.each([
    ["Shift+R", press("R", { shiftKey: true }), "tool:rect"],
    ["plus", press("+"), "marker:next"],
    ["plus with Shift", press("+", { shiftKey: true }), "marker:next"],
    ["equals", press("="), "marker:next"],
    ["question mark (Shift+/)", press("?", { shiftKey: true }), "help"],
    ["F1", press("F1"), "help"],
    ["Ctrl+Shift+Z", press("Z", { ctrlKey: true, shiftKey: true }), "redo"],
    ["Ctrl+Y", press("y", { ctrlKey: true }), "redo"],
    ["Meta+Z", press("z", { metaKey: true }), "undo"],
    ["Backspace", press("Backspace"), "delete"],
    ["Enter", press("Enter"), "copyClose"],
    ["Ctrl+Enter", press("Enter", { ctrlKey: true }), "text:commit"],
    ["Shift+ArrowUp", press("ArrowUp", { shiftKey: true }), "nudge:0:-10"],
    ["Ctrl+Alt+ArrowLeft", press("ArrowLeft", { ctrlKey: true, altKey: true }), "branch:-1"],
    ["Alt+7", press("7", { altKey: true }), "marker:7"],
    ["digit", press("4"), "color:4"],
    ["Space", press(" "), null],
    ["Shift+Delete", press("Delete", { shiftKey: true }), null],
    ["Ctrl+Shift+A", press("A", { ctrlKey: true, shiftKey: true }), null],
  ])("%s", (_name, event, expected) => {
    expect(actionForKey(event, false)).toBe(expected);
  });
});

describe("actionForKey while a text is edited", () => {
  it.each([
    ["Escape", press("Escape"), "text:cancel"],
    ["Ctrl+Enter", press("Enter", { ctrlKey: true }), "text:commit"],
    ["Ctrl+B", press("b", { ctrlKey: true }), "text:bold"],
    ["Meta+I", press("i", { metaKey: true }), "text:italic"],
    ["Ctrl+U", press("u", { ctrlKey: true }), "text:underline"],
    ["a digit", press("1"), null],
    ["a tool letter", press("v"), null],
    ["Delete", press("Delete"), null],
    ["Backspace", press("Backspace"), null],
    ["an arrow", press("ArrowLeft"), null],
    ["Enter", press("Enter"), null],
    ["Ctrl+Z", press("z", { ctrlKey: true }), null],
    ["Ctrl+Alt+B", press("b", { ctrlKey: true, altKey: true }), null],
  ])("%s", (_name, event, expected) => {
    expect(actionForKey(event, true)).toBe(expected);
  });
});

describe("the shortcut table", () => {
  it("binds no key string twice", () => {
    const seen = new Map<string, string>();
    for (const r of SHORTCUTS) {
      expect(seen.get(r.keys), `${r.keys} bound to ${seen.get(r.keys)} and ${r.action}`).toBeUndefined();
      seen.set(r.keys, r.action);
    }
  });

  it("writes every key string as a key press produces it, so every row can be typed", () => {
    for (const r of SHORTCUTS) {
      const event = pressFor(r.keys);
      expect(keyString(event), r.action).toBe(r.keys);
      expect(actionForKey(event, false), r.keys).toBe(SHORTCUT_ALIASES[r.action] ?? r.action);
    }
  });

  it("maps alias rows to base actions that have keys of their own", () => {
    const baseActions = new Set(SHORTCUTS.map((r) => r.action));
    for (const [alias, base] of Object.entries(SHORTCUT_ALIASES)) {
      expect(baseActions.has(alias), alias).toBe(true);
      expect(baseActions.has(base), base).toBe(true);
    }
    expect([...SHORTCUT_KEY_MAP.values()].filter((a) => a in SHORTCUT_ALIASES)).toEqual([]);
  });
});

describe("formatShortcutKeys", () => {
  it.each([
    ["ctrl+shift+z", "Ctrl + Shift+Z"],
    ["ctrl+alt+arrowleft", "Ctrl + Alt+Left"],
    ["shift+arrowup", "Shift + Up"],
    ["arrowdown", "Down"],
    ["f1", "F1"],
    ["escape", "Escape"],
    ["+", " + "],
    ["ctrl+]", "Ctrl + ]"],
    ["alt+9", "Alt + 9"],
    ["[", "["],
    ["space", "Space"],
  ])("%s shows as %j", (keys, expected) => {
    expect(formatShortcutKeys(keys)).toBe(expected);
  });
});

describe("shortcutSections", () => {
  it("lists the editor's table in seven groups of 60 lines, without the alias keys", () => {
    const sections = shortcutSections();
    expect(sections.map((s) => s.group)).toEqual([
      "Tools",
      "Color & width",
      "Text",
      "History",
      "View",
      "Edit",
      "Finish",
    ]);
    const rows = sections.flatMap((s) => s.rows);
    expect(rows).toHaveLength(60);
    const shownKeys = new Set(rows.map((r) => r.keys));
    for (const hidden of ["ctrl+y", "backspace", "=", "?", "enter"]) expect(shownKeys.has(hidden), hidden).toBe(false);
    expect(sections.find((s) => s.group === "View")!.rows.map((r) => r.label)).toEqual([
      "Objects panel",
      "Zoom to fit",
      "Zoom 100%",
      "Shortcuts",
    ]);
  });

  it("puts a host's extra rows first, under their own group, empty actions included", () => {
    const extra: ShortcutRow[] = [
      { keys: "space", action: "", label: "Play / pause (also K)", group: "Recording" },
      { keys: "alt+i", action: "", label: "Trim start at playhead", group: "Recording" },
    ];
    const sections = shortcutSections(extra);
    expect(sections[0]).toEqual({ group: "Recording", rows: extra });
    expect(sections.slice(1).flatMap((s) => s.rows)).toHaveLength(60);
  });
});
