// The one state object behind an annotation editor: the history (the only stored form of the
// document), tools and styles, selection and gesture state, view and panel state, and the toast.
// Immutable values live in raw state so that identity keeps meaning "unchanged".
import { SvelteSet } from "svelte/reactivity";
import {
  addOps,
  DEFAULT_FONT_FAMILY,
  findShape,
  kindLabel,
  markerNumber,
  newShapeId,
  removeOps,
  replaceOps,
  type AnnotationDoc,
  type DocOp,
  type Shape,
  type TextShape,
} from "./annotationModel";
import {
  ancestorPath,
  applyHistoryNodes,
  commitOps,
  commitOrReplace,
  currentDoc,
  currentNode,
  finalStateOf,
  finalStatePath,
  groupMembers,
  historyJump,
  historyRedo,
  historyUndo,
  latestDescendantPath,
  newHistory,
  previewApply,
  pruneHistory,
  removeHistoryNode,
  setFinalState,
  setGroupEnd,
  treeUsesId,
  type HistoryTree,
} from "./historyTree";
import { translateShape, type TextMeasurer } from "./shapeGeometry";

export const DEFAULT_PALETTE: readonly string[] = [
  "#FF3B30",
  "#FF9500",
  "#FFCC00",
  "#34C759",
  "#007AFF",
  "#AF52DE",
  "#1C1C1E",
  "#FFFFFF",
];

export const EMPTY_DOCUMENT: AnnotationDoc = {
  version: 1,
  background: { path: "", width: 1, height: 1 },
  shapes: [],
  markerOrder: [],
};

const CHAR_WIDTH = 0.55;
const LINE_HEIGHT = 1.25;

/** Rough text measure used until the canvas installs the real one. */
export function estimateTextSize(text: string, size: number): { w: number; h: number } {
  return { w: text.length * size * CHAR_WIDTH, h: size * LINE_HEIGHT };
}

/** A transformed view of the stored document (the video editor shows the document at the playhead). */
export interface EditorLens {
  view(doc: AnnotationDoc): AnnotationDoc;
  unview(ops: readonly DocOp[], baseDoc: AnnotationDoc): readonly DocOp[];
}

export type ToolId = "select" | "rect" | "ellipse" | "line" | "arrow" | "pen" | "text" | "pixelate" | "marker";

/** The fields every new shape starts from. */
export interface ShapeBaseProps {
  id: string;
  color: string;
  width: number;
  opacity: number;
  hidden: boolean;
}

export type TextStylePatch = Partial<Pick<TextShape, "fontFamily" | "fontSize" | "bold" | "italic" | "underline">>;
export type TextStyleFlag = "bold" | "italic" | "underline";

export interface TextEdit {
  /** The edited text shape, or null for a new text. */
  id: string | null;
  shape: TextShape;
}

export interface HistoryPreviewRequest {
  ids: readonly string[];
  throughFinalState: boolean;
}

export interface HistoryPreview {
  doc: AnnotationDoc;
  applied: number;
  skipped: number;
}

export interface Point {
  x: number;
  y: number;
}

const COALESCE_MS = 800;
const WIDTH_PREVIEW_MS = 600;
const TOAST_MS = 1800;
const DUPLICATE_OFFSET = 12;

function clampRound(value: number, min: number, max: number): number {
  return Math.min(Math.max(Math.round(value), min), max);
}

/** "Delete Arrow" for one shape, "Delete 3 shapes" for several. */
function shapesLabel(prefix: string, shapes: readonly Shape[]): string {
  return shapes.length === 1 ? prefix + kindLabel(shapes[0]!.kind) : `${prefix}${shapes.length} shapes`;
}

/** Ids sorted by character codes and joined, so one selection always gives one coalescing key. */
function idsKey(prefix: string, shapes: readonly Shape[]): string {
  return (
    prefix +
    shapes
      .map((s) => s.id)
      .sort()
      .join(",")
  );
}

export class EditorState {
  readonly id: string;
  readonly lens: EditorLens | null;

  history: HistoryTree = $state.raw(newHistory(EMPTY_DOCUMENT));
  readonly baseDoc: AnnotationDoc = $derived(currentDoc(this.history));
  readonly doc: AnnotationDoc = $derived(this.viewOf(this.baseDoc));

  tool: ToolId = $state("select");
  palette: readonly string[] = $state.raw(DEFAULT_PALETTE);
  color: string = $state("#FF3B30");
  width: number = $state(3);
  fontSize: number = $state(20);
  fontFamily: string = $state(DEFAULT_FONT_FAMILY);
  bold: boolean = $state(false);
  italic: boolean = $state(false);
  underline: boolean = $state(false);
  returnToSelect: boolean = $state(false);

  readonly selection = new SvelteSet<string>();
  draft: Shape | null = $state.raw(null);
  preview: ReadonlyMap<string, Shape> | null = $state.raw(null);
  marquee: { x: number; y: number; w: number; h: number } | null = $state.raw(null);
  textEdit: TextEdit | null = $state.raw(null);
  pendingLeader: string | null = $state(null);

  zoom: number = $state(1);
  pan: Point = $state.raw({ x: 0, y: 0 });
  zoomRequest: "fit" | "100" | null = $state("fit");
  showHistory: boolean = $state(false);
  showObjects: boolean = $state(false);
  showHelp: boolean = $state(false);
  historyPanelWidth: number | null = $state(null);
  historyZoom: number = $state(1);

  readonly collapsedHistory = new SvelteSet<string>();
  historyPreviewRequest: HistoryPreviewRequest | null = $state.raw(null);
  readonly historyPreview: HistoryPreview | null = $derived.by(() => this.computeHistoryPreview());
  readonly marked = new SvelteSet<string>();

  widthPreviewUntil: number = $state(0);
  toast: string | null = $state(null);

  measure: TextMeasurer = estimateTextSize;
  toClient: (x: number, y: number) => Point = (x, y) => ({ x, y });
  lastCoalesce: { key: string; at: number } = { key: "", at: 0 };
  toastTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(id: string, lens: EditorLens | null = null) {
    this.id = id;
    this.lens = lens;
  }

  // ---- derived read-only properties ----

  get selectedShapes(): Shape[] {
    return this.doc.shapes.filter((s) => this.selection.has(s.id));
  }

  get selectedTextShapes(): TextShape[] {
    return this.selectedShapes.filter((s): s is TextShape => s.kind === "text");
  }

  get isTextContext(): boolean {
    return this.tool === "text" || this.textEdit !== null || this.selectedTextShapes.length > 0;
  }

  get textStyleSource(): TextShape | null {
    return this.textEdit?.shape ?? this.selectedTextShapes[0] ?? null;
  }

  get hiddenCount(): number {
    return this.doc.shapes.filter((s) => s.hidden).length;
  }

  // ---- loading and committing ----

  load(doc: AnnotationDoc, history: HistoryTree | null): void {
    this.history = history ?? newHistory(doc);
    this.resetCoalesce();
    this.selection.clear();
    this.collapsedHistory.clear();
    this.marked.clear();
    this.revealCurrentHistory();
  }

  /** A history that leads to the same document, such as the one with its oldest states dropped. */
  replaceHistory(history: HistoryTree): void {
    if (history === this.history) return;
    this.history = history;
    this.settle();
  }

  unview(ops: readonly DocOp[]): readonly DocOp[] {
    return this.lens ? this.lens.unview(ops, this.baseDoc) : ops;
  }

  viewOf(doc: AnnotationDoc): AnnotationDoc {
    return this.lens ? this.lens.view(doc) : doc;
  }

  commit(ops: readonly DocOp[], label: string, raw = false): void {
    const changes = raw ? ops : this.unview(ops);
    this.history = pruneHistory(commitOps(this.history, changes, label));
    this.settle();
  }

  commitCoalesced(ops: readonly DocOp[], label: string, key: string, raw = false): void {
    const changes = raw ? ops : this.unview(ops);
    const now = Date.now();
    const merge = this.lastCoalesce.key === key && now - this.lastCoalesce.at < COALESCE_MS;
    const parentId = currentNode(this.history).parentId;
    const next = merge
      ? commitOrReplace(this.history, changes, label, now)
      : commitOps(this.history, changes, label, now);
    // A stream back at its start drops its state; the next input must not rewrite the step before it.
    const dropped = merge && next.currentId === parentId;
    this.history = pruneHistory(next);
    this.lastCoalesce = dropped ? { key: "", at: 0 } : { key, at: now };
    this.pruneSelection();
    this.revealCurrentHistory();
  }

  private resetCoalesce(): void {
    this.lastCoalesce = { key: "", at: 0 };
  }

  /** Run after every operation that may have replaced the history. */
  private settle(): void {
    this.resetCoalesce();
    this.pruneSelection();
    this.revealCurrentHistory();
  }

  // ---- history navigation ----

  undo(): void {
    this.history = historyUndo(this.history);
    this.settle();
  }

  redo(): void {
    this.history = historyRedo(this.history);
    this.settle();
  }

  jumpTo(nodeId: string): void {
    this.history = historyJump(this.history, nodeId);
    this.settle();
  }

  switchBranch(direction: 1 | -1): void {
    const tree = this.history;
    const path = ancestorPath(tree, tree.currentId);
    for (let n = 1; n < path.length; n++) {
      const children = tree.nodes.get(path[n]!)!.childIds;
      if (children.length < 2) continue;
      const i = children.indexOf(path[n - 1]!);
      const sibling = children[(i + direction + children.length) % children.length]!;
      const line = latestDescendantPath(tree, sibling);
      this.jumpTo(line[n - 1] ?? line.at(-1)!);
      return;
    }
  }

  applyNodes(ids: readonly string[], throughFinalState = false): void {
    const result = applyHistoryNodes(this.history, this.historyApplyIds(ids, throughFinalState));
    this.history = pruneHistory(result.history);
    this.settle();
    if (result.applied === 0) {
      this.showToast("Nothing to apply");
      return;
    }
    const steps = `Applied ${result.applied} step${result.applied === 1 ? "" : "s"}`;
    this.showToast(result.skipped > 0 ? `${steps}, ${result.skipped} skipped` : steps);
  }

  applyMarked(): void {
    const ids = [...this.marked];
    this.marked.clear();
    if (ids.length > 0) this.applyNodes(ids);
  }

  removeHistory(nodeId: string, mode: "state" | "branch"): void {
    const next = removeHistoryNode(this.history, nodeId, mode);
    if (next === this.history) return;
    this.history = next;
    this.settle();
  }

  // ---- history panel view state ----

  revealCurrentHistory(): void {
    this.clearHistoryPreview();
    let tree = this.history;
    for (const id of [...this.collapsedHistory]) {
      const n = tree.nodes.get(id);
      if (!n || n.childIds.length === 0) this.collapsedHistory.delete(id);
    }
    for (const id of [...this.marked]) {
      if (!tree.nodes.has(id)) this.marked.delete(id);
    }
    // A run broken by a new branch inside it is no group any more.
    for (const n of [...tree.nodes.values()]) {
      if (n.groupEndId !== undefined && groupMembers(tree, n.id).length === 0) {
        tree = setGroupEnd(tree, n.id, null);
        this.collapsedHistory.delete(n.id);
      }
    }
    this.history = tree;
    for (const id of ancestorPath(tree, tree.currentId).slice(1)) {
      const members = groupMembers(tree, id);
      if (members.length === 0 || members.includes(tree.currentId)) this.collapsedHistory.delete(id);
    }
  }

  toggleHistoryBranch(nodeId: string): void {
    const n = this.history.nodes.get(nodeId);
    if (!n || n.childIds.length === 0) return;
    this.clearHistoryPreview();
    if (this.collapsedHistory.has(nodeId)) this.collapsedHistory.delete(nodeId);
    else this.collapsedHistory.add(nodeId);
  }

  historyPreviewId(nodeId: string): string {
    if (!this.collapsedHistory.has(nodeId)) return nodeId;
    const n = this.history.nodes.get(nodeId);
    if (n?.groupEndId !== undefined) return groupMembers(this.history, nodeId).at(-1) ?? nodeId;
    return finalStateOf(this.history, nodeId);
  }

  setHistoryFinalState(nodeId: string, finalId: string | null): void {
    this.history = setFinalState(this.history, nodeId, finalId);
    this.clearHistoryPreview();
  }

  groupHistoryStates(nodeId: string, endId: string | null): void {
    this.history = setGroupEnd(this.history, nodeId, endId);
    if (groupMembers(this.history, nodeId).length > 0) this.collapsedHistory.add(nodeId);
    this.clearHistoryPreview();
  }

  historyApplyIds(ids: readonly string[], throughFinalState = false): string[] {
    const tree = this.history;
    const out = new Set<string>();
    for (const id of ids) {
      let expanded: string[];
      if (!throughFinalState && !this.collapsedHistory.has(id)) expanded = [id];
      else if (tree.nodes.get(id)?.groupEndId !== undefined) expanded = groupMembers(tree, id);
      else expanded = finalStatePath(tree, id);
      for (const e of expanded) out.add(e);
    }
    return [...out];
  }

  previewHistoryNodes(ids: readonly string[], throughFinalState = false): void {
    if (this.textEdit !== null || this.draft !== null || this.preview !== null) return;
    this.historyPreviewRequest = { ids, throughFinalState };
  }

  clearHistoryPreview(): void {
    this.historyPreviewRequest = null;
  }

  private computeHistoryPreview(): HistoryPreview | null {
    const request = this.historyPreviewRequest;
    if (request === null) return null;
    const result = previewApply(this.history, this.historyApplyIds(request.ids, request.throughFinalState));
    return { doc: this.viewOf(result.doc), applied: result.applied, skipped: result.skipped };
  }

  // ---- tools and styles ----

  setTool(tool: ToolId): void {
    // The edit is committed first: a new text's afterDraw may switch to select, and the chosen tool must win.
    this.commitTextEdit();
    this.tool = tool;
    this.pendingLeader = null;
  }

  afterDraw(shapeId: string): void {
    if (!this.returnToSelect) return;
    this.tool = "select";
    this.selection.clear();
    this.selection.add(shapeId);
  }

  baseProps(): ShapeBaseProps {
    const tree = this.history;
    return {
      id: newShapeId((id) => treeUsesId(tree, id)),
      color: this.color,
      width: this.width,
      opacity: 1,
      hidden: false,
    };
  }

  setColor(color: string): void {
    this.color = color;
    const shapes = this.selectedShapes;
    if (shapes.length === 0) return;
    this.commit(
      replaceOps(shapes.map((s) => ({ ...s, color }))),
      shapesLabel("Recolor ", shapes),
    );
  }

  setWidth(w: number): void {
    const width = clampRound(w, 1, 16);
    this.width = width;
    this.widthPreviewUntil = Date.now() + WIDTH_PREVIEW_MS;
    const shapes = this.selectedShapes;
    if (shapes.length === 0) return;
    this.commitCoalesced(
      replaceOps(shapes.map((s) => ({ ...s, width }))),
      `Set width ${width}`,
      idsKey("width:", shapes),
    );
  }

  setFontSize(s: number): void {
    const fontSize = clampRound(s, 8, 96);
    this.fontSize = fontSize;
    const edit = this.textEdit;
    if (edit !== null) {
      this.textEdit = { ...edit, shape: { ...edit.shape, fontSize } };
      return;
    }
    const texts = this.selectedTextShapes;
    if (texts.length === 0) return;
    this.commitCoalesced(
      replaceOps(texts.map((t) => ({ ...t, fontSize }))),
      `Font size ${fontSize}`,
      idsKey("font:", texts),
    );
  }

  setTextStyle(patch: TextStylePatch): void {
    const given: TextStylePatch = {};
    if (patch.fontFamily !== undefined) given.fontFamily = this.fontFamily = patch.fontFamily;
    if (patch.fontSize !== undefined) given.fontSize = this.fontSize = clampRound(patch.fontSize, 8, 96);
    if (patch.bold !== undefined) given.bold = this.bold = patch.bold;
    if (patch.italic !== undefined) given.italic = this.italic = patch.italic;
    if (patch.underline !== undefined) given.underline = this.underline = patch.underline;
    const edit = this.textEdit;
    if (edit !== null) {
      this.textEdit = { ...edit, shape: { ...edit.shape, ...given } };
      return;
    }
    const texts = this.selectedTextShapes;
    if (texts.length === 0) return;
    this.commit(replaceOps(texts.map((t) => ({ ...t, ...given }))), "Text style");
  }

  toggleTextStyle(name: TextStyleFlag): void {
    const current = this.textStyleSource?.[name] ?? this[name];
    this.setTextStyle({ [name]: !current });
  }

  // ---- selection and arrangement ----

  pruneSelection(): void {
    const present = new Set(this.doc.shapes.map((s) => s.id));
    for (const id of [...this.selection]) {
      if (!present.has(id)) this.selection.delete(id);
    }
  }

  selectAll(): void {
    for (const s of this.doc.shapes) {
      if (!s.hidden) this.selection.add(s.id);
    }
  }

  deleteSelection(): void {
    const ids = [...this.selection];
    if (ids.length === 0) return;
    const single = ids.length === 1 ? findShape(this.doc, ids[0]!) : undefined;
    const label = single ? `Delete ${kindLabel(single.kind)}` : `Delete ${ids.length} shapes`;
    this.commit(removeOps(ids), label);
    this.selection.clear();
  }

  duplicateSelection(): void {
    const shapes = this.selectedShapes;
    if (shapes.length === 0) return;
    const tree = this.history;
    const fresh = new Set<string>();
    const copies = shapes.map((s) => {
      const id = newShapeId((candidate) => fresh.has(candidate) || treeUsesId(tree, candidate));
      fresh.add(id);
      return translateShape({ ...s, id }, DUPLICATE_OFFSET, DUPLICATE_OFFSET);
    });
    this.commit(addOps(copies, this.doc.shapes.length), shapesLabel("Duplicate ", copies));
    this.selection.clear();
    for (const c of copies) this.selection.add(c.id);
  }

  nudge(dx: number, dy: number): void {
    const shapes = this.selectedShapes;
    if (shapes.length === 0) return;
    this.commitCoalesced(
      replaceOps(shapes.map((s) => translateShape(s, dx, dy))),
      "Nudge",
      idsKey("nudge:", shapes),
    );
  }

  bringForward(): void {
    this.reorderBy(1);
  }

  sendBackward(): void {
    this.reorderBy(-1);
  }

  private reorderBy(direction: 1 | -1): void {
    if (this.selection.size === 0) return;
    const ids = this.doc.shapes.map((s) => s.id);
    const selected = (i: number) => this.selection.has(ids[i]!);
    const swap = (a: number, b: number) => {
      [ids[a], ids[b]] = [ids[b]!, ids[a]!];
    };
    if (direction > 0) {
      for (let i = ids.length - 2; i >= 0; i--) if (selected(i) && !selected(i + 1)) swap(i, i + 1);
    } else {
      for (let i = 1; i < ids.length; i++) if (selected(i) && !selected(i - 1)) swap(i, i - 1);
    }
    this.commit([{ type: "reorder", ids }], direction > 0 ? "Bring forward" : "Send backward");
  }

  toggleHidden(shapeId: string): void {
    const shape = findShape(this.doc, shapeId);
    if (!shape) return;
    this.commit(
      replaceOps([{ ...shape, hidden: !shape.hidden }]),
      (shape.hidden ? "Show " : "Hide ") + kindLabel(shape.kind),
    );
  }

  // ---- markers ----

  selectedMarkerId(): string | null {
    return this.selectedShapes.find((s) => s.kind === "marker")?.id ?? null;
  }

  renumberSelected(n: number): void {
    const id = this.selectedMarkerId();
    if (id === null) return;
    this.commit([{ type: "renumber", id, position: n }], `Renumber marker to ${n}`);
  }

  shiftMarker(d: number): void {
    const id = this.selectedMarkerId();
    if (id === null) return;
    this.renumberSelected(markerNumber(this.doc, id) + d);
  }

  // ---- text editing ----

  beginTextEdit(shapeId?: string | null, point?: Point): void {
    this.commitTextEdit();
    if (shapeId != null) {
      const shape = findShape(this.doc, shapeId);
      if (shape?.kind !== "text") return;
      this.textEdit = { id: shapeId, shape: { ...shape } };
      this.selection.clear();
      this.selection.add(shapeId);
      return;
    }
    this.selection.clear();
    this.textEdit = {
      id: null,
      shape: {
        ...this.baseProps(),
        kind: "text",
        x: point?.x ?? 0,
        y: point?.y ?? 0,
        text: "",
        fontSize: this.fontSize,
        fontFamily: this.fontFamily,
        bold: this.bold,
        italic: this.italic,
        underline: this.underline,
      },
    };
  }

  commitTextEdit(): void {
    const edit = this.textEdit;
    if (edit === null) return;
    this.textEdit = null;
    const shape = edit.shape;
    if (shape.text.trim() === "") {
      if (edit.id !== null) this.commit(removeOps([edit.id]), "Delete text");
      return;
    }
    if (edit.id === null) {
      this.commit([{ type: "add", shape, index: this.doc.shapes.length }], "Add text");
      this.afterDraw(shape.id);
      return;
    }
    const stored = findShape(this.doc, edit.id);
    const unchanged =
      stored?.kind === "text" &&
      (Object.keys(shape) as (keyof TextShape)[]).every((k) => shape[k] === stored[k]);
    if (!unchanged) this.commit(replaceOps([shape]), "Edit text");
  }

  cancelTextEdit(): void {
    this.textEdit = null;
  }

  // ---- toast ----

  showToast(text: string): void {
    this.toast = text;
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toast = null;
      this.toastTimer = null;
    }, TOAST_MS);
  }
}
