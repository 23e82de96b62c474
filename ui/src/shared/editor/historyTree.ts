// The branching edit history: one full document per state, pure functions that return the very tree when nothing changes.
import { applyOps, docUsesId, newShapeId, type AnnotationDoc, type DocOp } from "./annotationModel";

export interface HistoryNode {
  id: string;
  parentId: string | null;
  childIds: readonly string[];
  ops: readonly DocOp[];
  doc: AnnotationDoc;
  label: string;
  appliedFrom?: string;
  at: number;
  finalStateId?: string;
  groupEndId?: string;
}

export interface HistoryTree {
  /** Insertion order matters: pruning breaks ties by it and it is the stored order. */
  nodes: ReadonlyMap<string, HistoryNode>;
  rootId: string;
  currentId: string;
}

/** The tree as JSON holds it: the node map becomes an object in map order. */
export interface StoredHistory {
  nodes: Record<string, HistoryNode>;
  rootId: string;
  currentId: string;
}

export const HISTORY_LIMIT = 500;

/** True when `id` names a state, or a shape or segment of any state's document. */
export function treeUsesId(tree: HistoryTree, id: string): boolean {
  if (tree.nodes.has(id)) return true;
  for (const node of tree.nodes.values()) if (docUsesId(node.doc, id)) return true;
  return false;
}

function newNodeId(nodes: ReadonlyMap<string, HistoryNode>): string {
  return newShapeId((id) => nodes.has(id));
}

function node(tree: HistoryTree, id: string): HistoryNode | undefined {
  return tree.nodes.get(id);
}

export function newHistory(doc: AnnotationDoc, time: number = Date.now()): HistoryTree {
  const id = newShapeId();
  const root: HistoryNode = { id, parentId: null, childIds: [], ops: [], doc, label: "Capture", at: time };
  return { nodes: new Map([[id, root]]), rootId: id, currentId: id };
}

export function currentNode(tree: HistoryTree): HistoryNode {
  return tree.nodes.get(tree.currentId)!;
}

export function currentDoc(tree: HistoryTree): AnnotationDoc {
  return currentNode(tree).doc;
}

export function attachChild(tree: HistoryTree, parentId: string, child: HistoryNode): HistoryTree {
  const parent = tree.nodes.get(parentId);
  if (!parent) return tree;
  const nodes = new Map(tree.nodes);
  nodes.set(parentId, { ...parent, childIds: [...parent.childIds, child.id] });
  nodes.set(child.id, child);
  return { ...tree, nodes, currentId: child.id };
}

export function commitOps(tree: HistoryTree, ops: readonly DocOp[], label: string, time: number = Date.now()): HistoryTree {
  const current = currentNode(tree);
  const result = applyOps(current.doc, ops);
  if (result.changed === 0) return tree;
  const child: HistoryNode = {
    id: newNodeId(tree.nodes),
    parentId: current.id,
    childIds: [],
    ops,
    doc: result.doc,
    label,
    at: time,
  };
  return attachChild(tree, current.id, child);
}

export function commitOrReplace(
  tree: HistoryTree,
  ops: readonly DocOp[],
  label: string,
  time: number = Date.now(),
): HistoryTree {
  const current = currentNode(tree);
  const parent = current.parentId === null ? undefined : node(tree, current.parentId);
  if (!parent || current.childIds.length > 0) return commitOps(tree, ops, label, time);
  const result = applyOps(parent.doc, ops);
  const nodes = new Map(tree.nodes);
  if (result.changed === 0) {
    // Back to the parent's values: the merged state has no effect left, so it goes and the parent is current.
    nodes.delete(current.id);
    nodes.set(parent.id, { ...parent, childIds: parent.childIds.filter((c) => c !== current.id) });
    clearStaleFinalStates(nodes);
    return { ...tree, nodes, currentId: parent.id };
  }
  nodes.set(current.id, { ...current, ops, doc: result.doc, label, at: time });
  return { ...tree, nodes };
}

export function historyUndo(tree: HistoryTree): HistoryTree {
  const parentId = currentNode(tree).parentId;
  return parentId === null ? tree : { ...tree, currentId: parentId };
}

export function historyRedo(tree: HistoryTree): HistoryTree {
  const last = currentNode(tree).childIds.at(-1);
  return last === undefined ? tree : { ...tree, currentId: last };
}

export function historyJump(tree: HistoryTree, id: string): HistoryTree {
  return tree.nodes.has(id) ? { ...tree, currentId: id } : tree;
}

export function ancestorPath(tree: HistoryTree, id: string): string[] {
  const path: string[] = [];
  const seen = new Set<string>();
  let at: HistoryNode | undefined = node(tree, id);
  while (at && !seen.has(at.id)) {
    seen.add(at.id);
    path.push(at.id);
    at = at.parentId === null ? undefined : node(tree, at.parentId);
  }
  return path;
}

export function latestDescendantPath(tree: HistoryTree, id: string): string[] {
  const path: string[] = [];
  const seen = new Set<string>();
  let at = node(tree, id);
  while (at && !seen.has(at.id)) {
    seen.add(at.id);
    path.push(at.id);
    const last = at.childIds.at(-1);
    at = last === undefined ? undefined : node(tree, last);
  }
  return path;
}

export function subtreeIds(tree: HistoryTree, id: string): string[] {
  return subtreeWalk(tree, id).map((entry) => entry.id);
}

function subtreeWalk(tree: HistoryTree, id: string): { id: string; depth: number }[] {
  const out: { id: string; depth: number }[] = [];
  const seen = new Set<string>();
  const stack = [{ id, depth: 0 }];
  while (stack.length > 0) {
    const entry = stack.pop()!;
    const n = node(tree, entry.id);
    if (!n || seen.has(n.id)) continue;
    seen.add(n.id);
    out.push(entry);
    for (const child of n.childIds) stack.push({ id: child, depth: entry.depth + 1 });
  }
  return out;
}

export function deepestDescendant(tree: HistoryTree, id: string): string {
  let best = { id, depth: 0, at: node(tree, id)?.at ?? 0 };
  for (const entry of subtreeWalk(tree, id)) {
    const at = node(tree, entry.id)!.at;
    if (entry.depth > best.depth || (entry.depth === best.depth && at > best.at)) best = { ...entry, at };
  }
  return best.id;
}

export function finalStateOf(tree: HistoryTree, id: string): string {
  const finalId = node(tree, id)?.finalStateId;
  if (finalId !== undefined && tree.nodes.has(finalId) && ancestorPath(tree, finalId).includes(id)) return finalId;
  return deepestDescendant(tree, id);
}

export function finalStatePath(tree: HistoryTree, id: string): string[] {
  const up = ancestorPath(tree, finalStateOf(tree, id));
  const at = up.indexOf(id);
  return at < 0 ? [] : up.slice(0, at + 1).reverse();
}

function withoutKey<K extends "finalStateId" | "groupEndId">(n: HistoryNode, key: K): HistoryNode {
  const copy = { ...n };
  delete copy[key];
  return copy;
}

function replaceNode(tree: HistoryTree, next: HistoryNode): HistoryTree {
  const nodes = new Map(tree.nodes);
  nodes.set(next.id, next);
  return { ...tree, nodes };
}

export function setFinalState(tree: HistoryTree, id: string, finalId: string | null): HistoryTree {
  const n = node(tree, id);
  if (!n || n.childIds.length === 0) return tree;
  if (finalId !== null && !ancestorPath(tree, finalId).includes(id)) return tree;
  if ((n.finalStateId ?? null) === finalId && n.groupEndId === undefined) return tree;
  const next = withoutKey(withoutKey(n, "groupEndId"), "finalStateId");
  return replaceNode(tree, finalId === null ? next : { ...next, finalStateId: finalId });
}

export function singleChildRun(tree: HistoryTree, id: string): string[] {
  let at = node(tree, id);
  if (!at) return [];
  const run = [at.id];
  const seen = new Set(run);
  while (at.childIds.length === 1) {
    const child = node(tree, at.childIds[0]!);
    if (!child || seen.has(child.id)) break;
    seen.add(child.id);
    run.push(child.id);
    at = child;
  }
  return run;
}

export function groupMembers(tree: HistoryTree, id: string): string[] {
  const end = node(tree, id)?.groupEndId;
  if (end === undefined) return [];
  const run = singleChildRun(tree, id);
  const at = run.indexOf(end);
  return at >= 1 ? run.slice(0, at + 1) : [];
}

export function setGroupEnd(tree: HistoryTree, id: string, endId: string | null): HistoryTree {
  const n = node(tree, id);
  if (!n) return tree;
  if (endId !== null && singleChildRun(tree, id).indexOf(endId) < 1) return tree;
  if ((n.groupEndId ?? null) === endId) return tree;
  const next = withoutKey(n, "groupEndId");
  return replaceNode(tree, endId === null ? next : { ...next, groupEndId: endId });
}

/** Changes the map it is given: call it only on a fresh map owned by the caller. */
export function clearStaleFinalStates(nodes: Map<string, HistoryNode>): void {
  for (const [id, n] of nodes) {
    if (n.finalStateId !== undefined && (!nodes.has(n.finalStateId) || n.childIds.length === 0)) {
      nodes.set(id, withoutKey(n, "finalStateId"));
    }
  }
}

export function removeHistoryNode(tree: HistoryTree, id: string, mode: "state" | "branch"): HistoryTree {
  const n = node(tree, id);
  if (!n || n.parentId === null || id === tree.rootId) return tree;
  const parent = node(tree, n.parentId);
  if (!parent) return tree;
  const state = mode === "state";
  const removed = state ? [id] : subtreeIds(tree, id);
  const nodes = new Map(tree.nodes);
  nodes.set(parent.id, {
    ...parent,
    childIds: parent.childIds.flatMap((c) => (c === id ? (state ? n.childIds : []) : [c])),
  });
  if (state) {
    for (const c of n.childIds) {
      const child = nodes.get(c);
      if (child) nodes.set(c, { ...child, parentId: parent.id });
    }
  }
  for (const r of removed) nodes.delete(r);
  clearStaleFinalStates(nodes);
  const currentId = nodes.has(tree.currentId) ? tree.currentId : parent.id;
  return { ...tree, nodes, currentId };
}

export function applyOrder(tree: HistoryTree, ids: readonly string[]): HistoryNode[] {
  const chosen = new Set(ids.filter((id) => tree.nodes.has(id) && id !== tree.rootId));
  const sorted = [...chosen]
    .map((id) => tree.nodes.get(id)!)
    .sort((a, b) => a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const out: HistoryNode[] = [];
  const done = new Set<string>();
  for (const n of sorted) {
    for (const id of ancestorPath(tree, n.id).reverse()) {
      if (chosen.has(id) && !done.has(id)) {
        done.add(id);
        out.push(tree.nodes.get(id)!);
      }
    }
  }
  return out;
}

export function previewApply(
  tree: HistoryTree,
  ids: readonly string[],
): { doc: AnnotationDoc; applied: number; skipped: number } {
  let doc = currentDoc(tree);
  let applied = 0;
  let skipped = 0;
  for (const n of applyOrder(tree, ids)) {
    const result = applyOps(doc, n.ops);
    if (result.changed > 0) applied += 1;
    else skipped += 1;
    doc = result.doc;
  }
  return { doc, applied, skipped };
}

export function applyHistoryNodes(
  tree: HistoryTree,
  ids: readonly string[],
  time: number = Date.now(),
): { history: HistoryTree; applied: number; skipped: number } {
  let history = tree;
  let applied = 0;
  let skipped = 0;
  applyOrder(tree, ids).forEach((source, k) => {
    const current = currentNode(history);
    const result = applyOps(current.doc, source.ops);
    if (result.changed === 0) {
      skipped += 1;
      return;
    }
    const child: HistoryNode = {
      id: newNodeId(history.nodes),
      parentId: current.id,
      childIds: [],
      ops: source.ops,
      doc: result.doc,
      label: `Apply: ${source.label}`,
      appliedFrom: source.id,
      at: time + k,
    };
    history = attachChild(history, current.id, child);
    applied += 1;
  });
  return { history, applied, skipped };
}

export function pruneHistory(tree: HistoryTree, limit: number = HISTORY_LIMIT): HistoryTree {
  if (tree.nodes.size <= limit) return tree;
  const protectedIds = new Set(ancestorPath(tree, tree.currentId));
  const distance = new Map<string, number>([[tree.currentId, 0]]);
  const queue = [tree.currentId];
  for (let i = 0; i < queue.length; i++) {
    const n = tree.nodes.get(queue[i]!)!;
    const d = distance.get(n.id)!;
    for (const next of [...n.childIds, ...(n.parentId === null ? [] : [n.parentId])]) {
      if (tree.nodes.has(next) && !distance.has(next)) {
        distance.set(next, d + 1);
        queue.push(next);
      }
    }
  }
  const nodes = new Map(tree.nodes);
  while (nodes.size > limit) {
    let victim: HistoryNode | undefined;
    let far = -1;
    for (const n of nodes.values()) {
      if (protectedIds.has(n.id) || n.childIds.length > 0) continue;
      const d = distance.get(n.id) ?? Infinity;
      if (d > far) {
        far = d;
        victim = n;
      }
    }
    if (!victim) break;
    nodes.delete(victim.id);
    const parent = victim.parentId === null ? undefined : nodes.get(victim.parentId);
    if (parent) nodes.set(parent.id, { ...parent, childIds: parent.childIds.filter((c) => c !== victim.id) });
  }
  clearStaleFinalStates(nodes);
  return { ...tree, nodes };
}

/**
 * The tree without its oldest state that can go without touching the way to the current state:
 * a leaf off that way, or the root when it has one child (which becomes the root). Every other
 * state stays as it is. The very tree when only the current state's line is left.
 */
export function dropOldestState(tree: HistoryTree): HistoryTree {
  const onTheWay = new Set(ancestorPath(tree, tree.currentId));
  let oldest: HistoryNode | undefined;
  for (const n of tree.nodes.values()) {
    const removable =
      n.id !== tree.currentId &&
      (n.id === tree.rootId ? n.childIds.length === 1 : n.childIds.length === 0 && !onTheWay.has(n.id));
    if (removable && (oldest === undefined || n.at < oldest.at)) oldest = n;
  }
  if (oldest === undefined) return tree;
  const nodes = new Map(tree.nodes);
  nodes.delete(oldest.id);
  let rootId = tree.rootId;
  if (oldest.id === tree.rootId) {
    rootId = oldest.childIds[0]!;
    nodes.set(rootId, { ...nodes.get(rootId)!, parentId: null });
  } else {
    const parent = nodes.get(oldest.parentId!)!;
    nodes.set(parent.id, { ...parent, childIds: parent.childIds.filter((c) => c !== oldest.id) });
  }
  clearStaleFinalStates(nodes);
  return { ...tree, nodes, rootId };
}

export function historyToJSON(tree: HistoryTree): StoredHistory {
  return { nodes: Object.fromEntries(tree.nodes), rootId: tree.rootId, currentId: tree.currentId };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function isDoc(v: unknown): v is AnnotationDoc {
  return (
    isRecord(v) &&
    isRecord(v.background) &&
    Array.isArray(v.shapes) &&
    v.shapes.every((s) => isRecord(s) && typeof s.id === "string" && typeof s.kind === "string") &&
    Array.isArray(v.markerOrder)
  );
}

/**
 * Turns a stored history into a tree that keeps every invariant. A sound stored tree keeps its
 * node records as they are; a damaged one is repaired (unusable states dropped, links rebuilt from
 * the parents, current reset to the root when it is lost), and one without a usable root is
 * replaced by a new history of `doc`, so no reader ever meets a broken tree.
 */
export function loadHistory(stored: unknown, doc: AnnotationDoc, time: number = Date.now()): HistoryTree {
  if (!isRecord(stored) || !isRecord(stored.nodes)) return newHistory(doc, time);
  const candidates = new Map<string, HistoryNode>();
  for (const [key, raw] of Object.entries(stored.nodes)) {
    if (!isRecord(raw) || raw.id !== key || !isDoc(raw.doc)) continue;
    if (raw.parentId !== null && typeof raw.parentId !== "string") continue;
    candidates.set(key, raw as unknown as HistoryNode);
  }
  const rootId =
    typeof stored.rootId === "string" && candidates.get(stored.rootId)?.parentId === null
      ? stored.rootId
      : [...candidates.values()].find((n) => n.parentId === null)?.id;
  if (rootId === undefined) return newHistory(doc, time);

  // Children of each state, from both sides of the link: listed and pointing back first, then unlisted ones.
  const childrenOf = new Map<string, string[]>();
  for (const n of candidates.values()) {
    if (n.parentId === null || !candidates.has(n.parentId)) continue;
    const list = childrenOf.get(n.parentId) ?? [];
    list.push(n.id);
    childrenOf.set(n.parentId, list);
  }
  const reachable = new Set<string>([rootId]);
  const childIds = new Map<string, string[]>();
  const queue = [rootId];
  for (let i = 0; i < queue.length; i++) {
    const n = candidates.get(queue[i]!)!;
    const pointing = childrenOf.get(n.id) ?? [];
    const listed = Array.isArray(n.childIds) ? n.childIds.filter((c) => pointing.includes(c)) : [];
    const order = [...new Set([...listed, ...pointing])].filter((c) => !reachable.has(c));
    for (const c of order) {
      reachable.add(c);
      queue.push(c);
    }
    childIds.set(n.id, order);
  }

  const nodes = new Map<string, HistoryNode>();
  for (const [id, n] of candidates) {
    if (!reachable.has(id)) continue;
    const kids = childIds.get(id)!;
    const sound =
      Array.isArray(n.childIds) &&
      n.childIds.length === kids.length &&
      n.childIds.every((c, i) => c === kids[i]) &&
      Array.isArray(n.ops) &&
      typeof n.label === "string" &&
      typeof n.at === "number";
    nodes.set(
      id,
      sound
        ? n
        : {
            ...n,
            parentId: id === rootId ? null : n.parentId,
            childIds: kids,
            ops: Array.isArray(n.ops) ? n.ops : [],
            label: typeof n.label === "string" ? n.label : "",
            at: typeof n.at === "number" ? n.at : 0,
          },
    );
  }
  const currentId = typeof stored.currentId === "string" && nodes.has(stored.currentId) ? stored.currentId : rootId;
  return { nodes, rootId, currentId };
}
