// History trees written out for the tests of the history map.
import { newDocument } from "../editor/annotationModel";
import type { HistoryNode, HistoryTree } from "../editor/historyTree";

const doc = newDocument({ path: "/tmp/c.png", width: 10, height: 10 });

/** A tree from child lists keyed by parent ("root" is the root), with extra node fields per id. */
export function tree(children: Record<string, string[]>, extra: Record<string, Partial<HistoryNode>> = {}): HistoryTree {
  const parentOf = new Map<string, string>();
  for (const [p, kids] of Object.entries(children)) for (const k of kids) parentOf.set(k, p);
  const ids = ["root", ...parentOf.keys()];
  const nodes = new Map<string, HistoryNode>(
    ids.map((id, at) => [
      id,
      {
        id,
        parentId: parentOf.get(id) ?? null,
        childIds: children[id] ?? [],
        ops: [],
        doc,
        label: id,
        at,
        ...extra[id],
      },
    ]),
  );
  return { nodes, rootId: "root", currentId: "root" };
}

