// The editor's keyboard table: key strings, the actions they ask for, and the rows of the shortcuts sheet.
// The host turns a key press into an action with actionForKey and carries the action out itself.

export interface ShortcutRow {
  /** As keyString makes it: modifiers first (ctrl, alt, shift), then the lower-case key name, joined by "+". */
  keys: string;
  /** Action id, fields joined by ":"; an alias id stands for its base action; a host's extra row may leave it empty. */
  action: string;
  label: string;
  group: string;
}

/** The parts of a key event that decide its key string. */
export type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

const row = (keys: string, action: string, label: string, group: string): ShortcutRow => ({
  keys,
  action,
  label,
  group,
});

const digits = (from: number, to: number): number[] =>
  Array.from({ length: to - from + 1 }, (_, i) => from + i);

export const SHORTCUTS: readonly ShortcutRow[] = [
  row("v", "tool:select", "Select / move", "Tools"),
  row("r", "tool:rect", "Rectangle (Shift: square, Alt: from center)", "Tools"),
  row("e", "tool:ellipse", "Ellipse (Shift: circle)", "Tools"),
  row("l", "tool:line", "Line (Shift: snap angle)", "Tools"),
  row("a", "tool:arrow", "Arrow", "Tools"),
  row("p", "tool:pen", "Pen", "Tools"),
  row("t", "tool:text", "Text", "Tools"),
  row("b", "tool:pixelate", "Redact", "Tools"),
  row("n", "tool:marker", "Numbered marker (Shift+click: leader line)", "Tools"),
  ...digits(1, 8).map((d) => row(`${d}`, `color:${d}`, `Palette color ${d}`, "Color & width")),
  row("[", "width:dec", "Thinner stroke (or wheel)", "Color & width"),
  row("]", "width:inc", "Thicker stroke (or wheel)", "Color & width"),
  row("ctrl+b", "text:bold", "Bold (while editing or with text selected)", "Text"),
  row("ctrl+i", "text:italic", "Italic (while editing or with text selected)", "Text"),
  row("ctrl+u", "text:underline", "Underline (while editing or with text selected)", "Text"),
  row("ctrl+enter", "text:commit", "Finish editing text", "Text"),
  row("ctrl+z", "undo", "Undo", "History"),
  row("ctrl+shift+z", "redo", "Redo", "History"),
  row("ctrl+y", "redo2", "Redo", "History"),
  row("h", "toggle:history", "History panel", "History"),
  row("ctrl+alt+arrowleft", "branch:-1", "Previous branch", "History"),
  row("ctrl+alt+arrowright", "branch:1", "Next branch", "History"),
  row("o", "toggle:objects", "Objects panel", "View"),
  row("delete", "delete", "Delete selection", "Edit"),
  row("backspace", "delete2", "Delete selection", "Edit"),
  row("arrowleft", "nudge:-1:0", "Nudge left", "Edit"),
  row("arrowright", "nudge:1:0", "Nudge right", "Edit"),
  row("arrowup", "nudge:0:-1", "Nudge up", "Edit"),
  row("arrowdown", "nudge:0:1", "Nudge down", "Edit"),
  row("shift+arrowleft", "nudge:-10:0", "Nudge left 10", "Edit"),
  row("shift+arrowright", "nudge:10:0", "Nudge right 10", "Edit"),
  row("shift+arrowup", "nudge:0:-10", "Nudge up 10", "Edit"),
  row("shift+arrowdown", "nudge:0:10", "Nudge down 10", "Edit"),
  row("ctrl+d", "duplicate", "Duplicate", "Edit"),
  row("ctrl+a", "selectAll", "Select all", "Edit"),
  row("ctrl+]", "forward", "Bring forward", "Edit"),
  row("ctrl+[", "backward", "Send backward", "Edit"),
  row("+", "marker:next", "Marker: later number", "Edit"),
  row("=", "marker:next2", "Marker: later number", "Edit"),
  row("-", "marker:prev", "Marker: earlier number", "Edit"),
  ...digits(1, 9).map((d) => row(`alt+${d}`, `marker:${d}`, `Marker: set number ${d}`, "Edit")),
  row("ctrl+0", "zoom:fit", "Zoom to fit", "View"),
  row("ctrl+1", "zoom:100", "Zoom 100%", "View"),
  row("f1", "help", "Shortcuts", "View"),
  row("?", "help2", "Shortcuts", "View"),
  row("ctrl+c", "copyClose", "Copy to clipboard and close", "Finish"),
  row("enter", "copyClose2", "Copy to clipboard and close", "Finish"),
  row("ctrl+shift+c", "copyStay", "Copy and keep open", "Finish"),
  row("ctrl+s", "save", "Save as PNG…", "Finish"),
  row("escape", "escape", "Deselect / close without copying", "Finish"),
];

/** Second keys of an action: the alias id and the base action it stands for. */
export const SHORTCUT_ALIASES: Readonly<Record<string, string>> = {
  redo2: "redo",
  delete2: "delete",
  help2: "help",
  copyClose2: "copyClose",
  "marker:next2": "marker:next",
};

/** Key string to base action, from the editor's own table only. */
export const SHORTCUT_KEY_MAP: ReadonlyMap<string, string> = new Map(
  SHORTCUTS.map((r) => [r.keys, SHORTCUT_ALIASES[r.action] ?? r.action]),
);

/** The keys that still act while a text is being edited, besides Escape and Ctrl+Enter. */
export const TEXT_STYLE_KEYS: ReadonlySet<string> = new Set(["ctrl+b", "ctrl+i", "ctrl+u"]);

export function keyString(e: KeyPress): string {
  const parts: string[] = [];
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl) parts.push("ctrl");
  if (e.altKey) parts.push("alt");
  // A Shift that only changes the printed character is already in the key: Shift+R is "R", Shift+= is "+".
  if (e.shiftKey && (e.key.length > 1 || ctrl || e.altKey)) parts.push("shift");
  parts.push(e.key === " " ? "space" : e.key.toLowerCase());
  return parts.join("+");
}

/** The action a key asks for, or null. While a text is edited only the text keys act; the rest stay with the field. */
export function actionForKey(e: KeyPress, textEditing: boolean): string | null {
  const keys = keyString(e);
  if (textEditing) {
    if (keys === "escape") return "text:cancel";
    if (keys === "ctrl+enter") return "text:commit";
    return TEXT_STYLE_KEYS.has(keys) ? (SHORTCUT_KEY_MAP.get(keys) ?? null) : null;
  }
  return SHORTCUT_KEY_MAP.get(keys) ?? null;
}

/** The key cap text of a key string: ctrl+shift+z shows as "Ctrl + Shift+Z", shift+arrowup as "Shift + Up". */
export function formatShortcutKeys(keys: string): string {
  return keys
    .replace("arrow", "")
    .replace(/(?<![A-Za-z0-9_])[A-Za-z0-9]/g, (c) => c.toUpperCase())
    .replace("+", " + ");
}

export interface ShortcutSection {
  group: string;
  rows: ShortcutRow[];
}

const ALIAS_ACTION = /^(redo|delete|help|copyClose|marker:next)\d$/;

/** The sheet's sections: the host's extra rows, then the table's, by group in order of first row, aliases left out. */
export function shortcutSections(extra: readonly ShortcutRow[] = []): ShortcutSection[] {
  const sections = new Map<string, ShortcutRow[]>();
  for (const r of [...extra, ...SHORTCUTS]) {
    let rows = sections.get(r.group);
    if (!rows) sections.set(r.group, (rows = []));
    if (!ALIAS_ACTION.test(r.action)) rows.push(r);
  }
  return [...sections].map(([group, rows]) => ({ group, rows }));
}
