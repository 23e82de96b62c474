// Geometry of the history map: which states get a tile, where each tile sits, and the paths of the edges between them.
import { groupMembers, subtreeIds, type HistoryTree } from "./historyTree";

/** Sizes of the map in page pixels at zoom 1. */
export const HISTORY_LAYOUT = {
  COL_W: 116,
  ROW_H: 84,
  TW: 96,
  TH: 54,
  PAD: 14,
} as const;

const { COL_W, ROW_H, TW, TH, PAD } = HISTORY_LAYOUT;

export interface HistoryLayoutNode {
  id: string;
  depth: number;
  col: number;
  /** The shown state this tile hangs from: below a collapsed group that is the group's first state. */
  parentId: string | null;
  /** States the tile stands for beyond itself. */
  hiddenCount: number;
}

export interface ApplyEdge {
  from: HistoryLayoutNode;
  to: HistoryLayoutNode;
}

export interface HistoryLayout {
  /** Walk order: every state after all of its shown descendants. */
  nodes: HistoryLayoutNode[];
  appliedEdges: ApplyEdge[];
  cols: number;
  rows: number;
}

export function historyLayout(history: HistoryTree, collapsed: ReadonlySet<string> = new Set()): HistoryLayout {
  const nodes: HistoryLayoutNode[] = [];
  const seen = new Set<string>();
  let usedCols = 0;
  let rows = 0;

  const visit = (id: string, depth: number, parentId: string | null): HistoryLayoutNode | undefined => {
    const n = history.nodes.get(id);
    if (!n || seen.has(id)) return undefined;
    seen.add(id);
    let children = n.childIds;
    let hiddenCount = 0;
    if (collapsed.has(id)) {
      const members = groupMembers(history, id);
      if (members.length > 0) {
        children = history.nodes.get(members.at(-1)!)?.childIds ?? [];
        hiddenCount = members.length - 1;
      } else if (n.groupEndId === undefined) {
        children = [];
        hiddenCount = subtreeIds(history, id).length - 1;
      }
    }
    rows = Math.max(rows, depth + 1);
    let firstChild: HistoryLayoutNode | undefined;
    for (const child of children) {
      const laid = visit(child, depth + 1, id);
      firstChild ??= laid;
    }
    const col = firstChild ? firstChild.col : usedCols++;
    const out: HistoryLayoutNode = { id, depth, col, parentId, hiddenCount };
    nodes.push(out);
    return out;
  };
  visit(history.rootId, 0, null);

  const byId = new Map(nodes.map((n) => [n.id, n]));
  const appliedEdges: ApplyEdge[] = [];
  for (const to of nodes) {
    const source = history.nodes.get(to.id)?.appliedFrom;
    const from = source === undefined || source === to.id ? undefined : byId.get(source);
    if (from) appliedEdges.push({ from, to });
  }
  return { nodes, appliedEdges, cols: Math.max(1, usedCols), rows };
}

/** Top-left corner of a tile in map pixels. */
export function tileOrigin(node: HistoryLayoutNode): { x: number; y: number } {
  return { x: PAD + node.col * COL_W, y: PAD + node.depth * ROW_H };
}

/** Width and height of the whole map in map pixels. */
export function mapSize(layout: HistoryLayout): { w: number; h: number } {
  return { w: 2 * PAD + layout.cols * COL_W, h: 2 * PAD + layout.rows * ROW_H };
}

export function parentEdgePath(parent: HistoryLayoutNode, child: HistoryLayoutNode): string {
  const p = tileOrigin(parent);
  const c = tileOrigin(child);
  const pc = p.x + TW / 2;
  const pb = p.y + TH;
  const cc = c.x + TW / 2;
  const ct = c.y;
  return `M${pc},${pb} C${pc},${ct - 8} ${cc},${pb + 8} ${cc},${ct}`;
}

export function applyEdgePath(edge: ApplyEdge): string {
  const s = tileOrigin(edge.from);
  const t = tileOrigin(edge.to);
  const sx = s.x + TW + 3;
  const sy = s.y + TH / 2;
  const g = s.x + TW + (COL_W - TW) / 2;
  const r = t.y - 10;
  const tx = t.x + TW - 12;
  const e = t.y - 3;
  const p = Math.sign(r - sy);
  const m = Math.sign(tx - g);
  return [
    `M${sx},${sy}`,
    `Q${g},${sy} ${g},${sy + 4 * p}`,
    `V${r - 4 * p}`,
    `Q${g},${r} ${g + 4 * m},${r}`,
    `H${tx - 4 * m}`,
    `Q${tx},${r} ${tx},${r + 4}`,
    `V${e}`,
  ].join(" ");
}
