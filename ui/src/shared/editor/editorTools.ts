// The editor's nine tools: each turns one pointer gesture on the canvas into at most one commit of the editor.
// While a gesture lasts only transient members change (draft, preview, marquee, pendingLeader, selection).
import {
  KIND_LABELS,
  findShape,
  newRedactSeed,
  replaceOps,
  type BoxShape,
  type DocOp,
  type LineShape,
  type MarkerShape,
  type PenShape,
  type PixelateShape,
  type Shape,
} from "./annotationModel";
import type { EditorState, ToolId } from "./editorState.svelte";
import {
  constrainSquare,
  hitTest,
  normalizedRect,
  rectsOverlap,
  resizeShape,
  shapeBounds,
  shapeHandles,
  snap45,
  translateShape,
} from "./shapeGeometry";

/** A pointer position in image pixels (neither rounded nor clamped) with the event's modifier flags. */
export interface ToolPoint {
  x: number;
  y: number;
  shiftKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
}

export interface EditorTool {
  /** CSS cursor shown while the tool is active and no pan is under way. */
  readonly cursor: string;
  down(editor: EditorState, p: ToolPoint): void;
  move(editor: EditorState, p: ToolPoint): void;
  /** Finishes from the state the last move left; the point is not read. */
  up(editor: EditorState, p: ToolPoint): void;
  dblclick?(editor: EditorState, p: ToolPoint): void;
}

type BoxKind = "rect" | "ellipse" | "pixelate";
type BoxDraft = BoxShape | PixelateShape;

/** Smallest side (boxes) or length (lines) that a drawn shape needs to be added. */
const MIN_EXTENT = 2;
const PEN_STEP = 1.5;
const SELECT_TOLERANCE = 6;
const TEXT_TOLERANCE = 4;

const noop = (): void => {};

function addOp(editor: EditorState, shape: Shape): DocOp[] {
  return [{ type: "add", shape, index: editor.doc.shapes.length }];
}

/** The kind label for one shape, or the count and " shapes" for several. */
function shapesLabel(shapes: readonly Shape[]): string {
  return shapes.length === 1 ? KIND_LABELS[shapes[0]!.kind] : `${shapes.length} shapes`;
}

function isBox(shape: Shape | null): shape is BoxDraft {
  return shape !== null && (shape.kind === "rect" || shape.kind === "ellipse" || shape.kind === "pixelate");
}

function isLine(shape: Shape | null): shape is LineShape {
  return shape !== null && (shape.kind === "line" || shape.kind === "arrow");
}

/** The id of the topmost visible shape within so many screen pixels of the point, when it is a text. */
export function topmostText(editor: EditorState, p: { x: number; y: number }, screenPixels: number): string | undefined {
  const id = hitTest(editor.doc, p.x, p.y, screenPixels / editor.zoom, editor.measure);
  const shape = id === undefined ? undefined : findShape(editor.doc, id);
  return shape?.kind === "text" ? shape.id : undefined;
}

function boxTool(kind: BoxKind): EditorTool {
  let press: { x: number; y: number } | null = null;
  return {
    cursor: "crosshair",
    down(editor, p) {
      press = { x: p.x, y: p.y };
      editor.selection.clear();
      const box = { ...editor.baseProps(), x: p.x, y: p.y, w: 0, h: 0 };
      editor.draft =
        kind === "pixelate"
          ? ({ ...box, kind, seed: newRedactSeed() } satisfies PixelateShape)
          : kind === "rect"
            ? ({ ...box, kind, radius: 0 } satisfies BoxShape)
            : ({ ...box, kind } satisfies BoxShape);
    },
    move(editor, p) {
      const draft = editor.draft;
      if (!press || !isBox(draft)) return;
      const target = p.shiftKey ? constrainSquare(press.x, press.y, p.x, p.y) : { x: p.x, y: p.y };
      const box = p.altKey
        ? normalizedRect(target.x, target.y, 2 * press.x - target.x, 2 * press.y - target.y)
        : normalizedRect(press.x, press.y, target.x, target.y);
      editor.draft = { ...draft, ...box };
    },
    up(editor) {
      const draft = editor.draft;
      press = null;
      editor.draft = null;
      if (!isBox(draft) || draft.kind !== kind) return;
      if (Math.max(draft.w, draft.h) < MIN_EXTENT) return;
      editor.commit(addOp(editor, draft), `Add ${KIND_LABELS[kind]}`);
      editor.afterDraw(draft.id);
    },
  };
}

function lineTool(kind: "line" | "arrow"): EditorTool {
  let press: { x: number; y: number } | null = null;
  return {
    cursor: "crosshair",
    down(editor, p) {
      press = { x: p.x, y: p.y };
      editor.selection.clear();
      editor.draft = { ...editor.baseProps(), kind, x1: p.x, y1: p.y, x2: p.x, y2: p.y } satisfies LineShape;
    },
    move(editor, p) {
      const draft = editor.draft;
      if (!press || !isLine(draft)) return;
      const end = p.shiftKey ? snap45(press.x, press.y, p.x, p.y) : { x: p.x, y: p.y };
      editor.draft = { ...draft, x2: end.x, y2: end.y };
    },
    up(editor) {
      const draft = editor.draft;
      press = null;
      editor.draft = null;
      if (!isLine(draft)) return;
      if (Math.hypot(draft.x2 - draft.x1, draft.y2 - draft.y1) < MIN_EXTENT) return;
      // A draft of the other line kind (the tool changed mid-drag) becomes this tool's kind, so the
      // added shape is what its label says.
      const shape: LineShape = draft.kind === kind ? draft : { ...draft, kind };
      editor.commit(addOp(editor, shape), `Add ${KIND_LABELS[kind]}`);
      editor.afterDraw(shape.id);
    },
  };
}

function penTool(): EditorTool {
  return {
    cursor: "crosshair",
    down(editor, p) {
      editor.selection.clear();
      editor.draft = { ...editor.baseProps(), kind: "pen", points: [p.x, p.y] } satisfies PenShape;
    },
    move(editor, p) {
      const draft = editor.draft;
      if (draft?.kind !== "pen") return;
      const n = draft.points.length;
      if (n >= 2 && Math.hypot(p.x - draft.points[n - 2]!, p.y - draft.points[n - 1]!) < PEN_STEP) return;
      editor.draft = { ...draft, points: [...draft.points, p.x, p.y] };
    },
    up(editor) {
      const draft = editor.draft;
      editor.draft = null;
      if (draft?.kind !== "pen" || draft.points.length < 4) return;
      editor.commit(addOp(editor, draft), "Add pen stroke");
      editor.afterDraw(draft.id);
    },
  };
}

function textTool(): EditorTool {
  return {
    cursor: "text",
    down(editor, p) {
      const id = topmostText(editor, p, TEXT_TOLERANCE);
      if (id !== undefined) editor.beginTextEdit(id);
      else editor.beginTextEdit(null, { x: p.x, y: p.y });
    },
    move: noop,
    up: noop,
  };
}

function markerTool(): EditorTool {
  return {
    cursor: "crosshair",
    down(editor, p) {
      const pending = editor.pendingLeader;
      if (pending !== null) {
        editor.pendingLeader = null;
        const marker = findShape(editor.doc, pending);
        if (marker?.kind === "marker") {
          editor.commit(replaceOps([{ ...marker, leader: { x: p.x, y: p.y } }]), "Add marker leader");
          editor.afterDraw(marker.id);
        }
        return;
      }
      editor.selection.clear();
      const marker: MarkerShape = { ...editor.baseProps(), kind: "marker", x: p.x, y: p.y };
      editor.commit(addOp(editor, marker), "Add marker");
      if (p.shiftKey) editor.pendingLeader = marker.id;
      else editor.afterDraw(marker.id);
    },
    move: noop,
    up: noop,
  };
}

type SelectMode = "none" | "move" | "resize" | "marquee";

function selectTool(): EditorTool {
  let mode: SelectMode = "none";
  let press = { x: 0, y: 0 };
  let taken: Shape[] = [];
  let handle = "";
  let moved = false;

  const reset = (): void => {
    mode = "none";
    taken = [];
    handle = "";
  };

  return {
    cursor: "default",
    down(editor, p) {
      const t = SELECT_TOLERANCE / editor.zoom;
      moved = false;
      press = { x: p.x, y: p.y };
      const selected = editor.selectedShapes;
      if (selected.length === 1) {
        const shape = selected[0]!;
        const grab = shapeHandles(shape).find((h) => Math.abs(h.x - p.x) <= t && Math.abs(h.y - p.y) <= t);
        if (grab) {
          mode = "resize";
          handle = grab.handle;
          taken = [shape];
          return;
        }
      }
      const hit = hitTest(editor.doc, p.x, p.y, t, editor.measure);
      if (hit !== undefined) {
        if (p.shiftKey) {
          if (editor.selection.has(hit)) editor.selection.delete(hit);
          else editor.selection.add(hit);
        } else if (!editor.selection.has(hit)) {
          editor.selection.clear();
          editor.selection.add(hit);
        }
        taken = editor.selectedShapes;
        mode = taken.length > 0 ? "move" : "none";
        return;
      }
      if (!p.shiftKey) editor.selection.clear();
      mode = "marquee";
      editor.marquee = { x: p.x, y: p.y, w: 0, h: 0 };
    },
    move(editor, p) {
      const dx = p.x - press.x;
      const dy = p.y - press.y;
      if (mode === "move") {
        if (dx !== 0 || dy !== 0) moved = true;
        editor.preview = new Map(taken.map((s) => [s.id, translateShape(s, dx, dy)]));
      } else if (mode === "resize") {
        if (dx !== 0 || dy !== 0) moved = true;
        const shape = taken[0]!;
        editor.preview = new Map([[shape.id, resizeShape(shape, handle, p.x, p.y, p.shiftKey)]]);
      } else if (mode === "marquee") {
        editor.marquee = normalizedRect(press.x, press.y, p.x, p.y);
      }
    },
    up(editor) {
      if (mode === "move" || mode === "resize") {
        const preview = editor.preview;
        editor.preview = null;
        if (taken.length > 0 && moved && preview && preview.size > 0) {
          const shapes = [...preview.values()];
          const verb = mode === "move" ? "Move" : "Resize";
          editor.commit(replaceOps(shapes), `${verb} ${shapesLabel(shapes)}`);
        }
      } else if (mode === "marquee") {
        const box = editor.marquee;
        editor.marquee = null;
        if (box && (box.w > MIN_EXTENT || box.h > MIN_EXTENT)) {
          for (const shape of editor.doc.shapes) {
            if (!shape.hidden && rectsOverlap(shapeBounds(shape, editor.measure), box)) editor.selection.add(shape.id);
          }
        }
      }
      reset();
    },
    dblclick(editor, p) {
      const id = topmostText(editor, p, SELECT_TOLERANCE);
      if (id !== undefined) editor.beginTextEdit(id);
    },
  };
}

/** The tools by id; each object lives once for the page and keeps its own gesture memory. */
export const editorTools: Readonly<Record<ToolId, EditorTool>> = {
  select: selectTool(),
  rect: boxTool("rect"),
  ellipse: boxTool("ellipse"),
  pixelate: boxTool("pixelate"),
  line: lineTool("line"),
  arrow: lineTool("arrow"),
  pen: penTool(),
  text: textTool(),
  marker: markerTool(),
};

