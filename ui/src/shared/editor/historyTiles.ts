// What a tile of the history map says and what pressing, marking and dragging it do.
import type { HistoryLayoutNode } from "./historyLayout";
import { ancestorPath, groupMembers, type HistoryTree } from "./historyTree";

/** The number of ancestors of every state, from one walk down the tree. */
export function stepsFromRoot(history: HistoryTree): Map<string, number> {
  const out = new Map<string, number>([[history.rootId, 0]]);
  const queue = [history.rootId];
  for (let i = 0; i < queue.length; i++) {
    const id = queue[i]!;
    for (const child of history.nodes.get(id)?.childIds ?? []) {
      if (out.has(child)) continue;
      out.set(child, out.get(id)! + 1);
      queue.push(child);
    }
  }
  return out;
}

/** How a tile names its states: the label and step of a state, and the state a tile shows. */
export interface TileNames {
  labelOf(id: string): string;
  stepOf(id: string): number;
  shownOf(id: string): string;
}

export function tileTitle(history: HistoryTree, n: HistoryLayoutNode, names: TileNames): string {
  const { labelOf, stepOf, shownOf } = names;
  let title = labelOf(n.id);
  if (n.hiddenCount > 0) {
    const shown = shownOf(n.id);
    title += ` → ${labelOf(shown)} (final state, step ${stepOf(shown)})`;
  }
  const source = history.nodes.get(n.id)?.appliedFrom;
  if (source !== undefined) {
    title += history.nodes.has(source)
      ? ` (applied from ${labelOf(source)}, step ${stepOf(source)})`
      : " (source step no longer in history)";
  }
  return `${title} · Hover to preview applying`;
}

/** The collapse toggle of a tile with children. */
export interface Toggle {
  collapsed: boolean;
  grouped: boolean;
  /** Collapsed over the current state, which then has no tile of its own. */
  containsCurrent: boolean;
  count: number;
}

export function toggleOf(history: HistoryTree, n: HistoryLayoutNode, onPath: ReadonlySet<string>): Toggle {
  const grouped = history.nodes.get(n.id)?.groupEndId !== undefined;
  const collapsed = n.hiddenCount > 0;
  const containsCurrent =
    collapsed &&
    onPath.has(n.id) &&
    n.id !== history.currentId &&
    (!grouped || groupMembers(history, n.id).includes(history.currentId));
  return { collapsed, grouped, containsCurrent, count: n.hiddenCount + (grouped ? 1 : 0) };
}

export function toggleTitle(n: HistoryLayoutNode, t: Toggle): string {
  if (!t.collapsed) return t.grouped ? "Collapse consecutive group" : "Collapse descendants";
  const count = t.grouped ? `${n.hiddenCount + 1} grouped states` : `${n.hiddenCount} hidden states`;
  return `${count}${t.containsCurrent ? " (includes current state)" : ""} · Click to expand`;
}

/** The root can be marked only while collapsed: then it stands for its branch. */
export function canMark(history: HistoryTree, collapsed: ReadonlySet<string>, id: string): boolean {
  return id !== history.rootId || collapsed.has(id);
}

/** The states between the anchor and the clicked state along one line of descent, else the clicked one. */
export function markRange(history: HistoryTree, anchor: string, clicked: string): string[] {
  const up = ancestorPath(history, clicked);
  const at = up.indexOf(anchor);
  if (at >= 0) return up.slice(0, at + 1);
  const fromAnchor = ancestorPath(history, anchor);
  const back = fromAnchor.indexOf(clicked);
  return back >= 0 ? fromAnchor.slice(0, back + 1) : [clicked];
}

/**
 * What a click on a tile does: Ctrl toggles its mark (a tile that cannot be marked does nothing),
 * Shift marks the states up to the anchor, a plain click jumps.
 */
export type TileClick = { kind: "none" } | { kind: "toggle-mark" } | { kind: "mark"; ids: string[] } | { kind: "jump" };

export function tileClick(
  history: HistoryTree,
  collapsed: ReadonlySet<string>,
  mods: { ctrlKey: boolean; shiftKey: boolean },
  id: string,
  anchor: string | null,
): TileClick {
  if (mods.ctrlKey) return canMark(history, collapsed, id) ? { kind: "toggle-mark" } : { kind: "none" };
  if (mods.shiftKey && anchor !== null) {
    return { kind: "mark", ids: markRange(history, anchor, id).filter((m) => canMark(history, collapsed, m)) };
  }
  return { kind: "jump" };
}

/** Only the current state's tile takes a dragged state. */
export function takesDrop(history: HistoryTree, dragged: string | null, id: string): dragged is string {
  return dragged !== null && id === history.currentId;
}

/** The states a drop applies: every marked one when the dragged state is marked, else that one. */
export function droppedStates(dragged: string, marked: ReadonlySet<string>): string[] {
  return marked.has(dragged) ? [...marked] : [dragged];
}
