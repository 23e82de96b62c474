// The size of a stored history against the native side's read limit: UTF-8 lengths, each state's
// text (written once, since states never change) and the drop of the oldest states until a
// document fits.
import { dropOldestState, type HistoryNode, type HistoryTree } from "./historyTree";

/** The largest document the native side reads back (its document read limit, 128 MiB). */
export const DOCUMENT_LIMIT_BYTES = 128 * 1024 * 1024;

const encoder = new TextEncoder();
const ASCII_ONLY = /^[\x00-\x7f]*$/;

/** The length of the text in UTF-8, as the native side counts it. */
export function utf8Length(text: string): number {
  return ASCII_ONLY.test(text) ? text.length : encoder.encode(text).length;
}

/** True when the text is at most `limit` bytes of UTF-8. */
export function fitsIn(text: string, limit: number): boolean {
  // UTF-8 takes one to three bytes per UTF-16 unit.
  if (text.length > limit) return false;
  return text.length * 3 <= limit || utf8Length(text) <= limit;
}

/** What the user is told when `dropped` states went so that the `what` fits. */
export function droppedStatesNotice(dropped: number, what: string): string {
  return `The ${dropped} oldest ${dropped === 1 ? "state was" : "states were"} dropped from the history to keep the ${what} under 128 MiB`;
}

/** A state as a history's node map writes it, "<id>":{…}, and its length in UTF-8. */
export interface StateText {
  text: string;
  bytes: number;
}

const stateTexts = new WeakMap<HistoryNode, StateText>();

export function stateText(node: HistoryNode): StateText {
  let entry = stateTexts.get(node);
  if (entry === undefined) {
    const text = `${JSON.stringify(node.id)}:${JSON.stringify(node)}`;
    entry = { text, bytes: utf8Length(text) };
    stateTexts.set(node, entry);
  }
  return entry;
}

/**
 * The history with its oldest states dropped (never the current state or the way to it) until
 * `size` of it is at most `limit` bytes; the very history when it fits already, null when even
 * the current state's line is too large. `size` is called once per round: a round drops states
 * whose texts make up the excess, since a document holds each state's text once.
 */
export function fitHistory(history: HistoryTree, size: (tree: HistoryTree) => number, limit: number): HistoryTree | null {
  let tree = history;
  for (;;) {
    const excess = size(tree) - limit;
    if (excess <= 0) return tree;
    const before = tree;
    for (let removed = 0; removed < excess; ) {
      const next = dropOldestState(tree);
      if (next === tree) break;
      for (const [id, n] of tree.nodes) if (!next.nodes.has(id)) removed += stateText(n).bytes;
      tree = next;
    }
    if (tree === before) return null;
  }
}
