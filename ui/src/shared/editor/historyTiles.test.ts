import { describe, expect, it } from "vitest";
import { tree } from "../testing/historyTrees";
import { historyLayout, type HistoryLayoutNode } from "./historyLayout";
import { ancestorPath, type HistoryTree } from "./historyTree";
import {
  canMark,
  droppedStates,
  markRange,
  stepsFromRoot,
  takesDrop,
  tileClick,
  tileTitle,
  toggleOf,
  toggleTitle,
  type TileNames,
} from "./historyTiles";

// root ─ A ─ A1 ─ A2
//      └ B
const branching = (extra: Parameters<typeof tree>[1] = {}) => tree({ root: ["A", "B"], A: ["A1"], A1: ["A2"] }, extra);
const at = (t: HistoryTree, currentId: string): HistoryTree => ({ ...t, currentId });
const tileOf = (t: HistoryTree, id: string, collapsed: string[] = []): HistoryLayoutNode =>
  historyLayout(t, new Set(collapsed)).nodes.find((n) => n.id === id)!;

const namesOf = (t: HistoryTree, shown: Record<string, string> = {}): TileNames => {
  const steps = stepsFromRoot(t);
  return { labelOf: (id) => t.nodes.get(id)?.label ?? "", stepOf: (id) => steps.get(id) ?? 0, shownOf: (id) => shown[id] ?? id };
};

describe("what a tile says", () => {
  it("counts every state's steps from the root", () => {
    expect(Object.fromEntries(stepsFromRoot(branching()))).toEqual({ root: 0, A: 1, B: 1, A1: 2, A2: 3 });
  });

  it.each([
    ["a plain state names itself", {}, "A1", [], {}, "A1 · Hover to preview applying"],
    ["a collapsed branch names the final state it shows", {}, "A", ["A"], { A: "A2" }, "A → A2 (final state, step 3) · Hover to preview applying"],
    ["an applied state names its source", { B: { appliedFrom: "A1" } }, "B", [], {}, "B (applied from A1, step 2) · Hover to preview applying"],
    ["an applied state whose source is gone says so", { B: { appliedFrom: "gone" } }, "B", [], {}, "B (source step no longer in history) · Hover to preview applying"],
  ])("%s", (_case, extra, id, collapsed, shown, title) => {
    const t = branching(extra);
    expect(tileTitle(t, tileOf(t, id, collapsed), namesOf(t, shown))).toBe(title);
  });

  it.each([
    ["an open branch", {}, "A", [], "root", { collapsed: false, grouped: false, containsCurrent: false, count: 0 }, "Collapse descendants"],
    ["a collapsed branch over the current state", {}, "A", ["A"], "A2", { collapsed: true, grouped: false, containsCurrent: true, count: 2 }, "2 hidden states (includes current state) · Click to expand"],
    ["a collapsed branch that is the current state itself", {}, "A", ["A"], "A", { collapsed: true, grouped: false, containsCurrent: false, count: 2 }, "2 hidden states · Click to expand"],
    ["an open group", { A: { groupEndId: "A2" } }, "A", [], "root", { collapsed: false, grouped: true, containsCurrent: false, count: 1 }, "Collapse consecutive group"],
    ["a collapsed group over the current state", { A: { groupEndId: "A2" } }, "A", ["A"], "A1", { collapsed: true, grouped: true, containsCurrent: true, count: 3 }, "3 grouped states (includes current state) · Click to expand"],
  ])("the toggle of %s", (_case, extra, id, collapsed, current, toggle, title) => {
    const t = at(branching(extra), current);
    const node = tileOf(t, id, collapsed);
    expect(toggleOf(t, node, new Set(ancestorPath(t, current)))).toEqual(toggle);
    expect(toggleTitle(node, toggle)).toBe(title);
  });
});

describe("marks", () => {
  const t = branching();
  const none = new Set<string>();

  it("mark the root only while it is collapsed", () => {
    expect([canMark(t, none, "root"), canMark(t, new Set(["root"]), "root"), canMark(t, none, "B")]).toEqual([false, true, true]);
  });

  it.each([
    ["down the line from the anchor", "A", "A2", ["A2", "A1", "A"]],
    ["up the line from the anchor", "A2", "A", ["A2", "A1", "A"]],
    ["to a state on another branch: that state alone", "A1", "B", ["B"]],
  ])("range %s", (_case, anchor, clicked, ids) => {
    expect(markRange(t, anchor, clicked)).toEqual(ids);
  });

  const mods = (ctrlKey: boolean, shiftKey: boolean) => ({ ctrlKey, shiftKey });
  it.each([
    ["Ctrl toggles the mark", mods(true, false), "A1", null, { kind: "toggle-mark" }],
    ["Ctrl on the open root does nothing", mods(true, false), "root", null, { kind: "none" }],
    ["Shift marks the range to the anchor, leaving out the open root", mods(false, true), "A1", "root", { kind: "mark", ids: ["A1", "A"] }],
    ["Shift without an anchor jumps", mods(false, true), "A1", null, { kind: "jump" }],
    ["a plain click jumps", mods(false, false), "B", "A", { kind: "jump" }],
  ])("a click: %s", (_case, m, id, anchor, click) => {
    expect(tileClick(t, none, m, id, anchor)).toEqual(click);
  });
});

describe("a drag", () => {
  const t = at(branching(), "A1");

  it("drops onto the current state's tile only", () => {
    expect([takesDrop(t, "B", "A1"), takesDrop(t, "B", "A"), takesDrop(t, null, "A1")]).toEqual([true, false, false]);
  });

  it("applies every marked state when the dragged one is marked, else only the dragged one", () => {
    const marked = new Set(["B", "A2"]);
    expect(droppedStates("A2", marked)).toEqual(["B", "A2"]);
    expect(droppedStates("root", marked)).toEqual(["root"]);
  });
});
