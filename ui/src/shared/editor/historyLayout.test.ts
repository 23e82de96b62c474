import { describe, expect, it } from "vitest";
import type { HistoryNode } from "./historyTree";
import { tree } from "../testing/historyTrees";
import { applyEdgePath, historyLayout, mapSize, parentEdgePath, type HistoryLayout } from "./historyLayout";

/** id → [col, depth, hiddenCount, parentId] of every laid-out state. */
function cells(layout: HistoryLayout): Record<string, [number, number, number, string | null]> {
  return Object.fromEntries(layout.nodes.map((n) => [n.id, [n.col, n.depth, n.hiddenCount, n.parentId]]));
}

const branching = () => tree({ root: ["A", "B"], A: ["A1", "A2"] });

describe("placing the states", () => {
  it("lays out a lone root as one 144 × 112 tile", () => {
    const layout = historyLayout(tree({}));
    expect(layout).toEqual({
      nodes: [{ id: "root", depth: 0, col: 0, parentId: null, hiddenCount: 0 }],
      appliedEdges: [],
      cols: 1,
      rows: 1,
    });
    expect(mapSize(layout)).toEqual({ w: 144, h: 112 });
  });

  it("keeps a chain in one column", () => {
    const layout = historyLayout(tree({ root: ["A"], A: ["B"] }));
    expect(cells(layout)).toEqual({ root: [0, 0, 0, null], A: [0, 1, 0, "root"], B: [0, 2, 0, "A"] });
    expect([layout.cols, layout.rows]).toEqual([1, 3]);
  });

  it("opens a column per leaf and puts a state above its oldest child", () => {
    const layout = historyLayout(branching());
    expect(layout.nodes.map((n) => n.id)).toEqual(["A1", "A2", "A", "B", "root"]);
    expect(cells(layout)).toEqual({
      A1: [0, 2, 0, "A"],
      A2: [1, 2, 0, "A"],
      A: [0, 1, 0, "root"],
      B: [2, 1, 0, "root"],
      root: [0, 0, 0, null],
    });
    expect([layout.cols, layout.rows]).toEqual([3, 3]);
  });

  it("folds a collapsed branch into one leaf tile counting its descendants", () => {
    const layout = historyLayout(branching(), new Set(["A"]));
    expect(cells(layout)).toEqual({ A: [0, 1, 2, "root"], B: [1, 1, 0, "root"], root: [0, 0, 0, null] });
    expect([layout.cols, layout.rows]).toEqual([2, 2]);
  });

  it("folds the whole history into the root when the root is collapsed as a branch", () => {
    const layout = historyLayout(branching(), new Set(["root"]));
    expect(cells(layout)).toEqual({ root: [0, 0, 4, null] });
    expect([layout.cols, layout.rows]).toEqual([1, 1]);
  });

  it("hangs the children of a collapsed group's last state one row below its first", () => {
    const t = tree({ root: ["X"], X: ["Y"], Y: ["Z1", "Z2"] }, { root: { groupEndId: "Y" } });
    const layout = historyLayout(t, new Set(["root"]));
    expect(cells(layout)).toEqual({ Z1: [0, 1, 0, "root"], Z2: [1, 1, 0, "root"], root: [0, 0, 2, null] });
    expect([layout.cols, layout.rows]).toEqual([2, 2]);
    expect(historyLayout(t).rows).toBe(4);
  });

  it("lays out expanded a collapsed state whose group end left its run", () => {
    // B no longer follows a single-child run from the root, so the stored group is stale.
    const t = tree({ root: ["A", "B"] }, { root: { groupEndId: "B" } });
    expect(cells(historyLayout(t, new Set(["root"])))).toEqual(cells(historyLayout(t)));
  });
});

describe("apply edges", () => {
  const applied = (extra: Record<string, Partial<HistoryNode>>, collapsed: string[] = []) =>
    historyLayout(tree({ root: ["A", "B"], A: ["A1"] }, extra), new Set(collapsed)).appliedEdges.map((e) => [
      e.from.id,
      e.to.id,
    ]);

  it.each([
    ["a shown source", { B: { appliedFrom: "A1" } }, [], [["A1", "B"]]],
    ["a source hidden in a collapsed tile", { B: { appliedFrom: "A1" } }, ["A"], []],
    ["a source no longer in the history", { B: { appliedFrom: "gone" } }, [], []],
    ["a state naming itself", { B: { appliedFrom: "B" } }, [], []],
  ])("joins %s", (_name, extra, collapsed, edges) => {
    expect(applied(extra, collapsed)).toEqual(edges);
  });

  it("lists the edges in the order of the nodes", () => {
    expect(applied({ B: { appliedFrom: "A1" }, A1: { appliedFrom: "root" } })).toEqual([
      ["root", "A1"],
      ["A1", "B"],
    ]);
  });
});

describe("edge paths", () => {
  const at = (col: number, depth: number) => ({ id: `${col}:${depth}`, col, depth, parentId: null, hiddenCount: 0 });

  it.each([
    ["into the next column", at(0, 0), at(1, 1), "M62,68 C62,90 178,76 178,98"],
    ["straight down its own column", at(0, 0), at(0, 1), "M62,68 C62,90 62,76 62,98"],
  ])("draws a parent edge %s", (_name, parent, child, path) => {
    expect(parentEdgePath(parent, child)).toBe(path);
  });

  it.each([
    [
      "down and to the right",
      at(0, 1),
      at(1, 2),
      "M113,125 Q120,125 120,129 V168 Q120,172 124,172 H210 Q214,172 214,176 V179",
    ],
    [
      "up and to the left",
      at(1, 2),
      at(0, 1),
      "M229,209 Q236,209 236,205 V92 Q236,88 232,88 H102 Q98,88 98,92 V95",
    ],
  ])("routes an apply edge %s through the source's gutter", (_name, from, to, path) => {
    expect(applyEdgePath({ from, to })).toBe(path);
  });
});
