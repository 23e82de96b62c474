import { describe, expect, it } from "vitest";
import { newDocument, type DocOp } from "./annotationModel";
import { commitOps, historyJump, newHistory, type HistoryTree } from "./historyTree";
import { fitHistory, fitsIn, stateText, utf8Length } from "./historySize";

const doc0 = newDocument({ path: "/tmp/c.png", width: 50, height: 50 });
const add = (id: string, label: string): DocOp[] => [
  { type: "add", shape: { id, kind: "text", x: 0, y: 0, text: label, fontSize: 12, fontFamily: "Arial", bold: false, italic: false, underline: false, color: "#000000", width: 1, opacity: 1, hidden: false } as never, index: 99 },
];

describe("sizes", () => {
  it("counts UTF-8 bytes as the native side does", () => {
    for (const text of ["", "abc", "é", "✓", "😀", "a\u0000é✓😀z"]) {
      expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
      expect(fitsIn(text, utf8Length(text))).toBe(true);
      if (text !== "") expect(fitsIn(text, utf8Length(text) - 1)).toBe(false);
    }
  });
});

describe("fitHistory", () => {
  // Ten states of "✓" texts: two bytes of UTF-8 over one unit, so a count in units falls short.
  let tree: HistoryTree = newHistory(doc0, 0);
  for (let i = 0; i < 10; i++) tree = commitOps(tree, add(`s${i}`, "✓".repeat(50)), `Add ${i}`, 10 + i);
  const size = (t: HistoryTree) => [...t.nodes.values()].reduce((sum, n) => sum + stateText(n).bytes, 0);

  it("is the very history when it fits, and drops the oldest first until it does", () => {
    expect(fitHistory(tree, size, size(tree))).toBe(tree);
    const fitted = fitHistory(tree, size, size(tree) - 1)!;
    expect(size(fitted)).toBeLessThanOrEqual(size(tree) - 1);
    expect(fitted.nodes.has(tree.rootId)).toBe(false);
    expect(fitted.nodes.size).toBe(tree.nodes.size - 1);
    const half = fitHistory(tree, size, Math.floor(size(tree) / 2))!;
    expect(size(half)).toBeLessThanOrEqual(Math.floor(size(tree) / 2));
    expect([...half.nodes.keys()]).toEqual([...tree.nodes.keys()].slice(tree.nodes.size - half.nodes.size));
    expect(half.currentId).toBe(tree.currentId);
  });

  it("is null when the current state alone is too large", () => {
    expect(fitHistory(tree, size, 10)).toBeNull();
    // At the root every other state can go: the root alone is left.
    const atRoot = historyJump(tree, tree.rootId);
    const alone = fitHistory(atRoot, size, stateText(atRoot.nodes.get(atRoot.rootId)!).bytes)!;
    expect([...alone.nodes.keys()]).toEqual([tree.rootId]);
  });
});
