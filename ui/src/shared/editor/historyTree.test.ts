import { afterEach, describe, expect, it, vi } from "vitest";
import { newDocument, type AnnotationDoc, type DocOp, type Shape } from "./annotationModel";
import {
  ancestorPath,
  applyHistoryNodes,
  applyOrder,
  commitOps,
  commitOrReplace,
  currentDoc,
  currentNode,
  deepestDescendant,
  dropOldestState,
  finalStateOf,
  finalStatePath,
  groupMembers,
  historyJump,
  historyRedo,
  historyToJSON,
  historyUndo,
  latestDescendantPath,
  loadHistory,
  newHistory,
  previewApply,
  pruneHistory,
  removeHistoryNode,
  setFinalState,
  setGroupEnd,
  singleChildRun,
  subtreeIds,
  treeUsesId,
  type HistoryNode,
  type HistoryTree,
} from "./historyTree";

const doc0 = newDocument({ path: "/tmp/c.png", width: 50, height: 50 });
function rect(id: string, x = 0): Shape {
  return { id, kind: "rect", color: "#000000", width: 2, opacity: 1, hidden: false, x, y: 0, w: 5, h: 5, radius: 0 };
}
const add = (id: string, x = 0): DocOp[] => [{ type: "add", shape: rect(id, x), index: 99 }];

/** Commits `add` of each id in turn and returns the tree with the state ids in commit order. */
function chain(tree: HistoryTree, shapeIds: string[], at = 1000): { tree: HistoryTree; ids: string[] } {
  const ids: string[] = [];
  for (const [k, s] of shapeIds.entries()) {
    tree = commitOps(tree, add(s), `Add ${s}`, at + k);
    ids.push(tree.currentId);
  }
  return { tree, ids };
}
const shapeIds = (d: AnnotationDoc) => d.shapes.map((s) => s.id);
const node = (t: HistoryTree, id: string) => t.nodes.get(id)!;

afterEach(() => vi.restoreAllMocks());

describe("commits and moves", () => {
  it("starts at a root labelled Capture holding the document", () => {
    const t = newHistory(doc0, 5);
    expect(currentNode(t)).toMatchObject({ parentId: null, childIds: [], ops: [], label: "Capture", at: 5 });
    expect(currentDoc(t)).toBe(doc0);
    expect(t.rootId).toBe(t.currentId);
  });

  it.each<[string, (t: HistoryTree) => HistoryTree]>([
    ["undo at the root", historyUndo],
    ["redo at a leaf", historyRedo],
    ["a jump to no state", (t) => historyJump(t, "nothere")],
    ["a commit that changes nothing", (t) => commitOps(t, [{ type: "remove", id: "zz" }], "Delete")],
    ["removing the root", (t) => removeHistoryNode(t, t.rootId, "branch")],
  ])("%s returns the very tree", (_, move) => {
    const t = newHistory(doc0);
    expect(move(t)).toBe(t);
  });

  it("a commit after undo starts a branch; redo follows the new one; the old can be jumped to", () => {
    const root = newHistory(doc0, 0);
    const first = chain(root, ["a"]);
    const back = historyUndo(first.tree);
    expect(back.currentId).toBe(root.rootId);
    const second = chain(back, ["b"]);
    const r = node(second.tree, root.rootId);
    expect(r.childIds).toEqual([first.ids[0], second.ids[0]]);
    expect(historyRedo(historyUndo(second.tree)).currentId).toBe(second.ids[0]);
    expect(shapeIds(currentDoc(historyJump(second.tree, first.ids[0]!)))).toEqual(["a"]);
    expect(historyJump(second.tree, second.tree.currentId)).not.toBe(second.tree);
  });

  it("new state ids are drawn again when they collide with a state", () => {
    const t = newHistory(doc0);
    const root = { ...node(t, t.rootId), id: "i0000000" };
    const clash = { rootId: root.id, currentId: root.id, nodes: new Map([[root.id, root]]) };
    vi.spyOn(Math, "random").mockReturnValueOnce(0.5).mockReturnValueOnce(0.75);
    const next = commitOps(clash, add("a"), "Add");
    expect(next.currentId).toBe("r0000000");
    expect(next.nodes.size).toBe(2);
  });

  it("treeUsesId sees state ids and the shapes of every state", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a"]);
    const other = chain(historyUndo(tree), ["b"]).tree;
    expect([ids[0]!, "a", "b", "zz"].map((id) => treeUsesId(other, id))).toEqual([true, true, true, false]);
  });
});

describe("commitOrReplace", () => {
  const width = (w: number): DocOp[] => [{ type: "replace", id: "a", after: { ...rect("a"), width: w } }];

  it("replaces a current leaf in place, keeping its id, place and links", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a"]);
    const w1 = commitOps(tree, width(4), "Width", 10);
    const w2 = commitOrReplace(w1, width(6), "Width", 20);
    expect(w2.currentId).toBe(w1.currentId);
    expect(node(w2, w2.currentId)).toMatchObject({ parentId: ids[0], at: 20, ops: width(6) });
    expect([...w2.nodes.keys()]).toEqual([...w1.nodes.keys()]);
    expect((currentDoc(w2).shapes[0] as { width: number }).width).toBe(6);
  });

  it("commits anew at the root or when the current state has children", () => {
    const root = newHistory(doc0);
    const atRoot = commitOrReplace(root, add("a"), "Add");
    expect(atRoot.nodes.size).toBe(2);
    const withChild = historyUndo(commitOps(atRoot, add("b"), "Add"));
    expect(commitOrReplace(withChild, add("c"), "Add").nodes.size).toBe(4);
  });

  it("values brought back to the parent's drop the merged state and show the parent's very document", () => {
    const video = { durationMs: 1, cursor: { show: true, size: 1.5, smoothing: "s", hideWhenIdle: true, trail: false } };
    const vdoc = { ...doc0, video } as unknown as AnnotationDoc;
    const t = newHistory(vdoc);
    const moved = commitOps(t, [{ type: "video", key: "cursor", patch: { size: 2 } }], "Cursor");
    const back = commitOrReplace(moved, [{ type: "video", key: "cursor", patch: { size: 1.5 } }], "Cursor");
    expect(currentDoc(back)).toBe(vdoc);
    expect(back.nodes.size).toBe(1);
    expect(node(back, back.rootId).childIds).toEqual([]);
  });
});

describe("paths and final states", () => {
  // root → a → b → c, and root → a → d (d newer than b), c deepest.
  function branched() {
    const base = chain(newHistory(doc0, 0), ["a", "b", "c"], 100);
    const [a, b, c] = base.ids as [string, string, string];
    const t = commitOps(historyJump(base.tree, a), add("d"), "Add d", 500);
    return { t, a, b, c, d: t.currentId, root: t.rootId };
  }

  it("walks ancestors, latest descendants and the subtree, last child first", () => {
    const { t, a, b, c, d, root } = branched();
    expect(ancestorPath(t, c)).toEqual([c, b, a, root]);
    expect(latestDescendantPath(t, root)).toEqual([root, a, d]);
    expect(subtreeIds(t, root)).toEqual([root, a, d, b, c]);
    expect(ancestorPath(t, "zz")).toEqual([]);
  });

  it("the deepest state wins, then the later at of equal depth", () => {
    const { t, a, c, d } = branched();
    expect(deepestDescendant(t, a)).toBe(c);
    // e under d is as deep as c and newer, so it wins.
    const t2 = commitOps(historyJump(t, d), add("e"), "Add e", 900);
    expect(deepestDescendant(t2, a)).toBe(t2.currentId);
    expect(deepestDescendant(t, d)).toBe(d);
  });

  it("a chosen final state counts until it is removed; then the deepest state is used", () => {
    const { t, a, b, c, d } = branched();
    const chosen = setFinalState(t, a, d);
    expect(finalStateOf(chosen, a)).toBe(d);
    expect(finalStatePath(chosen, a)).toEqual([a, d]);
    const removed = removeHistoryNode(chosen, d, "state");
    expect(node(removed, a).finalStateId).toBeUndefined();
    expect(finalStateOf(removed, a)).toBe(c);
    expect(finalStatePath(removed, b)).toEqual([b, c]);
  });

  it.each<[string, (x: ReturnType<typeof branched>) => HistoryTree]>([
    ["on a leaf", (x) => setFinalState(x.t, x.c, null)],
    ["to a state outside the branch", (x) => setFinalState(x.t, x.b, x.d)],
    ["to a missing state", (x) => setFinalState(x.t, x.a, "zz")],
    ["to null when none is set", (x) => setFinalState(x.t, x.a, null)],
  ])("setFinalState %s returns the very tree", (_, f) => {
    const x = branched();
    expect(f(x)).toBe(x.t);
  });

  it("setting a final state on a grouped state dissolves its group", () => {
    const base = chain(newHistory(doc0), ["a", "b", "c"]);
    const [a, , c] = base.ids as [string, string, string];
    const grouped = setGroupEnd(base.tree, a, c);
    expect(groupMembers(grouped, a)).toHaveLength(3);
    const final = setFinalState(grouped, a, c);
    expect(node(final, a).groupEndId).toBeUndefined();
    expect(node(final, a).finalStateId).toBe(c);
    expect(groupMembers(final, a)).toEqual([]);
  });
});

describe("groups", () => {
  it("a group runs along single children and dissolves when a branch breaks the run", () => {
    const base = chain(newHistory(doc0), ["a", "b", "c", "d"]);
    const [a, b, c, d] = base.ids as [string, string, string, string];
    expect(singleChildRun(base.tree, a)).toEqual([a, b, c, d]);
    const grouped = setGroupEnd(base.tree, a, c);
    expect(groupMembers(grouped, a)).toEqual([a, b, c]);
    const broken = commitOps(historyJump(grouped, b), add("x"), "Add x");
    expect(node(broken, a).groupEndId).toBe(c);
    expect(groupMembers(broken, a)).toEqual([]);
  });

  it.each<[string, (ids: string[]) => [string, string | null]]>([
    ["the state itself", ([a]) => [a!, a!]],
    ["a state beyond the first branching", ([a, , c]) => [a!, c!]],
    ["a missing state", ([a]) => [a!, "zz"]],
    ["null when no group is set", ([a]) => [a!, null]],
  ])("setGroupEnd with %s returns the very tree", (_, pick) => {
    const base = chain(newHistory(doc0), ["a", "b", "c"]);
    const branched = historyJump(commitOps(historyJump(base.tree, base.ids[0]!), add("x"), "Add x"), base.ids[0]!);
    const [id, end] = pick(base.ids);
    expect(setGroupEnd(branched, id, end)).toBe(branched);
  });
});

describe("removeHistoryNode", () => {
  it("in mode state puts the children, in order, in its place among its siblings", () => {
    const root = newHistory(doc0);
    const s1 = commitOps(root, add("s1"), "s1");
    const mid = commitOps(historyUndo(s1), add("m"), "m");
    const s3 = commitOps(historyUndo(mid), add("s3"), "s3");
    let t = historyJump(s3, mid.currentId);
    const kids: string[] = [];
    for (const k of ["k1", "k2", "k3"]) {
      const next = commitOps(t, add(k), k);
      kids.push(next.currentId);
      t = historyUndo(next);
    }
    const removed = removeHistoryNode(t, mid.currentId, "state");
    expect(node(removed, root.rootId).childIds).toEqual([s1.currentId, ...kids, s3.currentId]);
    for (const k of kids) expect(node(removed, k).parentId).toBe(root.rootId);
    expect(node(removed, kids[0]!).doc).toBe(node(t, kids[0]!).doc);
    expect(removed.currentId).toBe(root.rootId);
  });

  it("in mode branch above the current state removes the subtree and makes its parent current", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a", "b", "c"]);
    const removed = removeHistoryNode(tree, ids[1]!, "branch");
    expect([...removed.nodes.keys()]).toEqual([tree.rootId, ids[0]]);
    expect(removed.currentId).toBe(ids[0]);
    expect(node(removed, ids[0]!).childIds).toEqual([]);
  });
});

describe("replay", () => {
  it("applyOrder puts a chosen ancestor first even when it is newer, and ignores the root and unknown ids", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a", "b", "c"]);
    const [a, , c] = ids as [string, string, string];
    const nodes = new Map(tree.nodes);
    nodes.set(a, { ...node(tree, a), at: 9999 });
    const t = { ...tree, nodes };
    expect(applyOrder(t, [c, a, tree.rootId, "zz", c]).map((n) => n.id)).toEqual([a, c]);
  });

  it("sorts unrelated states by time, then by id", () => {
    const t0 = newHistory(doc0, 0);
    const x = commitOps(t0, add("x"), "x", 50);
    const y = commitOps(historyUndo(x), add("y"), "y", 50);
    const z = commitOps(historyUndo(y), add("z"), "z", 10);
    const ids = [x.currentId, y.currentId].sort();
    expect(applyOrder(z, [ids[1]!, z.currentId, ids[0]!]).map((n) => n.id)).toEqual([z.currentId, ...ids]);
  });

  it("replays onto the current state, skipping states that change nothing, each a step later", () => {
    const branchA = chain(newHistory(doc0, 0), ["a", "b"], 100);
    const [a, b] = branchA.ids as [string, string];
    const onB = commitOps(historyJump(branchA.tree, branchA.tree.rootId), add("a", 5), "Add a again", 300);
    // On the target "a" exists, so replaying its add replaces it; a no-op source counts as skipped.
    const noop = commitOps(onB, [{ type: "add", shape: rect("n"), index: 0 }], "n", 400);
    const gone = commitOps(noop, [{ type: "remove", id: "n" }], "rm n", 401);
    const target = historyJump(gone, onB.currentId);
    const replayIds = [b, a, gone.currentId];
    const preview = previewApply(target, replayIds);
    const result = applyHistoryNodes(target, replayIds, 7000);
    expect([result.applied, result.skipped]).toEqual([2, 1]);
    expect([preview.applied, preview.skipped]).toEqual([2, 1]);
    expect(shapeIds(currentDoc(result.history))).toEqual(["a", "b"]);
    expect(currentDoc(result.history)).toEqual(preview.doc);
    const made = ancestorPath(result.history, result.history.currentId).slice(0, 2).map((id) => node(result.history, id));
    expect(made.map((n) => [n.label, n.appliedFrom, n.at])).toEqual([
      ["Apply: Add b", b, 7001],
      ["Apply: Add a", a, 7000],
    ]);
    expect(target.nodes.size).toBe(gone.nodes.size);
  });

  it("returns the very tree when nothing applies", () => {
    const t = newHistory(doc0);
    expect(applyHistoryNodes(t, [t.rootId, "zz"]).history).toBe(t);
  });
});

describe("dropOldestState", () => {
  it("drops the root of a line, its child becoming the root with its own document", () => {
    const { tree, ids } = chain(newHistory(doc0, 1), ["a", "b", "c"]);
    const dropped = dropOldestState(tree);
    expect([...dropped.nodes.keys()]).toEqual(ids);
    expect(dropped.rootId).toBe(ids[0]);
    expect(node(dropped, ids[0]!).parentId).toBeNull();
    expect(node(dropped, ids[0]!).doc).toBe(node(tree, ids[0]!).doc);
    expect(dropped.currentId).toBe(tree.currentId);
    expect(currentDoc(dropped)).toBe(currentDoc(tree));
    // What is left loads back as it is.
    const stored = JSON.parse(JSON.stringify(historyToJSON(dropped)));
    expect(historyToJSON(loadHistory(stored, doc0))).toEqual(stored);
  });

  it("takes the oldest leaf off the way to the current state before a younger root", () => {
    // root(1) → a(1000) → b(1001), and a branch root → x(500) whose leaf is older than a.
    let t = newHistory(doc0, 1);
    t = commitOps(t, add("x"), "Add x", 500);
    const x = t.currentId;
    t = historyUndo(t);
    const { tree, ids } = chain(t, ["a", "b"]);
    const first = dropOldestState(tree);
    expect(first.nodes.has(x)).toBe(false);
    expect(node(first, first.rootId).childIds).toEqual([ids[0]]);
    // Now the root has one child and is the oldest that can go.
    const second = dropOldestState(first);
    expect(second.rootId).toBe(ids[0]);
    expect(second.nodes.size).toBe(2);
  });

  it("keeps the current state and the way to it: a root that is current, or has two children, stays", () => {
    const alone = newHistory(doc0, 1);
    expect(dropOldestState(alone)).toBe(alone);
    const { tree, ids } = chain(newHistory(doc0, 1), ["a", "b"]);
    // Below a current root every state is off its way: the leaf goes, then the next.
    const atRoot = historyJump(tree, tree.rootId);
    const dropped = dropOldestState(atRoot);
    expect([...dropped.nodes.keys()]).toEqual([tree.rootId, ids[0]]);
    expect(node(dropped, ids[0]!).childIds).toEqual([]);
    expect([...dropOldestState(dropped).nodes.keys()]).toEqual([tree.rootId]);
    // Two children: the older leaf goes first, then the root, whose one child is now current.
    let fan = newHistory(doc0, 1);
    fan = historyUndo(commitOps(fan, add("p"), "Add p", 10));
    fan = commitOps(fan, add("q"), "Add q", 20);
    const once = dropOldestState(fan);
    expect(once.nodes.size).toBe(2);
    expect(once.rootId).toBe(fan.rootId);
    const twice = dropOldestState(once);
    expect(twice.rootId).toBe(fan.currentId);
    expect(dropOldestState(twice)).toBe(twice);
  });
});

describe("pruneHistory", () => {
  function fanOut(count: number) {
    // root with `count` leaves, then current moved to the first leaf.
    let t = newHistory(doc0, 0);
    const leaves: string[] = [];
    for (let i = 0; i < count; i++) {
      const next = commitOps(t, add(`s${i}`), "Add", i);
      leaves.push(next.currentId);
      t = historyUndo(next);
    }
    return { t, leaves };
  }

  it("returns the very tree at the limit", () => {
    const { t } = fanOut(499);
    expect(pruneHistory(t)).toBe(t);
  });

  it("at 501 deletes exactly the farthest leaf, the earliest added of equally far ones", () => {
    let { t, leaves } = fanOut(498);
    // A chain of two below the first leaf makes its end the farthest from the current leaf 2.
    t = historyJump(t, leaves[0]!);
    t = commitOps(t, add("deep1"), "Add", 1000);
    const deep1 = t.currentId;
    t = commitOps(t, add("deep2"), "Add", 1001);
    const deep2 = t.currentId;
    t = historyJump(t, leaves[2]!);
    expect(t.nodes.size).toBe(501);
    const pruned = pruneHistory(t);
    expect(pruned.nodes.size).toBe(500);
    expect(pruned.nodes.has(deep2)).toBe(false);
    expect(node(pruned, deep1).childIds).toEqual([]);
    expect(pruned.currentId).toBe(t.currentId);

    // Without the chain every other leaf is two steps away: the earliest added goes.
    const current = fanOut(500);
    const at = historyJump(current.t, current.leaves[3]!);
    const prunedFlat = pruneHistory(at);
    expect(prunedFlat.nodes.has(current.leaves[0]!)).toBe(false);
    expect(prunedFlat.nodes.size).toBe(500);
  });

  it("never deletes the current state or its ancestors, stopping over the limit", () => {
    const { tree } = chain(newHistory(doc0), ["a", "b", "c", "d"]);
    const pruned = pruneHistory(tree, 2);
    expect(pruned.nodes.size).toBe(5);
  });

  it("clears a final state whose state was pruned", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a", "b"]);
    const chosen = historyJump(setFinalState(tree, tree.rootId, ids[1]!), tree.rootId);
    const pruned = pruneHistory(chosen, 2);
    expect(pruned.nodes.has(ids[1]!)).toBe(false);
    expect(node(pruned, pruned.rootId).finalStateId).toBeUndefined();
  });
});

describe("stored history", () => {
  const json = (t: HistoryTree) => JSON.parse(JSON.stringify(historyToJSON(t)));

  it("round-trips a sound tree in its order, keeping the stored records", () => {
    const { tree } = chain(newHistory(doc0), ["a", "b"]);
    const stored = json(tree);
    const loaded = loadHistory(stored, doc0);
    expect([...loaded.nodes.keys()]).toEqual([...tree.nodes.keys()]);
    expect(loaded.nodes.get(tree.currentId)).toBe(stored.nodes[tree.currentId]);
    expect(loaded.currentId).toBe(tree.currentId);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a string", "oops"],
    ["no nodes", { rootId: "r", currentId: "r" }],
    ["no root", { nodes: { x: { id: "x", parentId: "y", childIds: [], ops: [], doc: doc0, label: "", at: 0 } } }],
  ])("%s is replaced by a new history of the document", (_, stored) => {
    const t = loadHistory(stored, doc0, 3);
    expect(currentDoc(t)).toBe(doc0);
    expect(t.nodes.size).toBe(1);
  });

  it("repairs lost current, wrong root id, broken links and unusable states", () => {
    const { tree, ids } = chain(newHistory(doc0), ["a", "b", "c"]);
    const [a, b, c] = ids as [string, string, string];
    const stored = json(tree);
    stored.rootId = "nothere";
    stored.currentId = "gone";
    stored.nodes[tree.rootId].childIds = ["ghost"]; // loses a: it is rebuilt from a's parent link
    stored.nodes[b].doc = null; // an unusable state: its subtree is cut off
    stored.nodes.cycle = { id: "cycle", parentId: "cycle", childIds: ["cycle"], ops: [], doc: doc0, label: "", at: 0 };
    const t = loadHistory(stored, doc0);
    expect(t.rootId).toBe(tree.rootId);
    expect(t.currentId).toBe(tree.rootId);
    expect([...t.nodes.keys()]).toEqual([tree.rootId, a]);
    expect(node(t, tree.rootId).childIds).toEqual([a]);
    expect(node(t, a).childIds).toEqual([]);
    expect(t.nodes.has(c)).toBe(false);
    // Every reader works on the repaired tree.
    expect(subtreeIds(t, t.rootId)).toEqual([tree.rootId, a]);
    expect(shapeIds(currentDoc(historyRedo(t)))).toEqual(["a"]);
    const next: HistoryNode = currentNode(commitOps(t, add("z"), "Add"));
    expect(next.parentId).toBe(tree.rootId);
  });
});
