// Shape geometry in image pixels: bounds, hit tests, Shift constraints, translation, handles and resizing.
import type { AnnotationDoc, Shape } from "./annotationModel";

export interface Rectangle {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type HandleName = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w" | "p1" | "p2";

export interface ShapeHandle {
  handle: HandleName;
  x: number;
  y: number;
}

export type TextMeasurer = (
  text: string,
  size: number,
  bold: boolean,
  italic: boolean,
  family: string,
) => { w: number; h: number };

const MARKER_RADIUS = 14;
const LEADER_REACH = 2;

export function normalizedRect(x1: number, y1: number, x2: number, y2: number): Rectangle {
  return { x: Math.min(x1, x2), y: Math.min(y1, y2), w: Math.abs(x2 - x1), h: Math.abs(y2 - y1) };
}

export function rectsOverlap(a: Rectangle, b: Rectangle): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

function boundsOfPoints(xs: number[], ys: number[]): Rectangle {
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
}

export function shapeBounds(shape: Shape, measure: TextMeasurer): Rectangle {
  switch (shape.kind) {
    case "rect":
    case "ellipse":
    case "pixelate":
      return { x: shape.x, y: shape.y, w: shape.w, h: shape.h };
    case "line":
    case "arrow":
      return normalizedRect(shape.x1, shape.y1, shape.x2, shape.y2);
    case "pen": {
      const p = shape.points;
      if (p.length < 2) return { x: 0, y: 0, w: 0, h: 0 };
      const xs: number[] = [];
      const ys: number[] = [];
      for (let i = 0; i + 1 < p.length; i += 2) {
        xs.push(p[i]!);
        ys.push(p[i + 1]!);
      }
      return boundsOfPoints(xs, ys);
    }
    case "text": {
      const lines = shape.text.split("\n");
      const m = (t: string) => measure(t, shape.fontSize, shape.bold, shape.italic, shape.fontFamily);
      const w = Math.max(...lines.map((line) => m(line === "" ? " " : line).w));
      return { x: shape.x, y: shape.y, w, h: m("M").h * lines.length };
    }
    case "marker": {
      const r = MARKER_RADIUS;
      const xs = [shape.x - r, shape.x + r];
      const ys = [shape.y - r, shape.y + r];
      if (shape.leader) {
        xs.push(shape.leader.x);
        ys.push(shape.leader.y);
      }
      return boundsOfPoints(xs, ys);
    }
  }
}

export function distanceToSegment(px: number, py: number, x1: number, y1: number, x2: number, y2: number): number {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.min(1, Math.max(0, ((px - x1) * dx + (py - y1) * dy) / len2));
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

export function pointInRect(px: number, py: number, r: Rectangle, margin = 0): boolean {
  return r.x - margin <= px && px <= r.x + r.w + margin && r.y - margin <= py && py <= r.y + r.h + margin;
}

export function hitShape(shape: Shape, px: number, py: number, tolerance: number, measure: TextMeasurer): boolean {
  const reach = shape.width / 2 + tolerance;
  switch (shape.kind) {
    case "rect": {
      if (!pointInRect(px, py, shape, reach)) return false;
      const inner = { x: shape.x + reach, y: shape.y + reach, w: shape.w - 2 * reach, h: shape.h - 2 * reach };
      if (inner.w <= 0 || inner.h <= 0) return true;
      return !pointInRect(px, py, inner);
    }
    case "ellipse": {
      const rx = shape.w / 2;
      const ry = shape.h / 2;
      if (rx < reach || ry < reach) return pointInRect(px, py, shape, reach);
      const d = Math.hypot((px - (shape.x + rx)) / rx, (py - (shape.y + ry)) / ry);
      return Math.abs(d - 1) * Math.min(rx, ry) <= reach;
    }
    case "line":
    case "arrow":
      return distanceToSegment(px, py, shape.x1, shape.y1, shape.x2, shape.y2) <= reach;
    case "pen": {
      const p = shape.points;
      if (p.length < 2) return false;
      if (p.length < 4) return Math.hypot(px - p[0]!, py - p[1]!) <= reach;
      for (let i = 0; i + 3 < p.length; i += 2) {
        if (distanceToSegment(px, py, p[i]!, p[i + 1]!, p[i + 2]!, p[i + 3]!) <= reach) return true;
      }
      return false;
    }
    case "text":
      return pointInRect(px, py, shapeBounds(shape, measure), tolerance);
    case "pixelate":
      return pointInRect(px, py, shape, tolerance);
    case "marker":
      return (
        Math.hypot(px - shape.x, py - shape.y) <= MARKER_RADIUS + tolerance ||
        (shape.leader !== undefined &&
          distanceToSegment(px, py, shape.x, shape.y, shape.leader.x, shape.leader.y) <= LEADER_REACH + tolerance)
      );
  }
}

export function hitTest(
  doc: AnnotationDoc,
  px: number,
  py: number,
  tolerance: number,
  measure: TextMeasurer,
): string | undefined {
  for (let i = doc.shapes.length - 1; i >= 0; i--) {
    const shape = doc.shapes[i]!;
    if (!shape.hidden && hitShape(shape, px, py, tolerance, measure)) return shape.id;
  }
  return undefined;
}

const sign = (v: number) => (v < 0 ? -1 : 1);

export function constrainSquare(ax: number, ay: number, px: number, py: number): { x: number; y: number } {
  const dx = px - ax;
  const dy = py - ay;
  const m = Math.max(Math.abs(dx), Math.abs(dy));
  return { x: ax + sign(dx) * m, y: ay + sign(dy) * m };
}

export function snap45(ax: number, ay: number, px: number, py: number): { x: number; y: number } {
  const dx = px - ax;
  const dy = py - ay;
  const length = Math.hypot(dx, dy);
  if (length === 0) return { x: px, y: py };
  const step = Math.PI / 4;
  // Math.round takes halves up, towards positive infinity.
  const angle = Math.round(Math.atan2(dy, dx) / step) * step;
  return { x: ax + length * Math.cos(angle), y: ay + length * Math.sin(angle) };
}

export function translateShape<S extends Shape>(shape: S, dx: number, dy: number): S {
  switch (shape.kind) {
    case "rect":
    case "ellipse":
    case "pixelate":
    case "text":
      return { ...shape, x: shape.x + dx, y: shape.y + dy };
    case "line":
    case "arrow":
      return { ...shape, x1: shape.x1 + dx, y1: shape.y1 + dy, x2: shape.x2 + dx, y2: shape.y2 + dy };
    case "pen":
      return { ...shape, points: shape.points.map((v, i) => v + (i % 2 === 0 ? dx : dy)) };
    case "marker": {
      const moved = { ...shape, x: shape.x + dx, y: shape.y + dy };
      return shape.leader ? { ...moved, leader: { x: shape.leader.x + dx, y: shape.leader.y + dy } } : moved;
    }
  }
  return shape;
}

export function shapeHandles(shape: Shape): ShapeHandle[] {
  switch (shape.kind) {
    case "rect":
    case "ellipse":
    case "pixelate": {
      const { x, y, w, h } = shape;
      return [
        { handle: "nw", x, y },
        { handle: "n", x: x + w / 2, y },
        { handle: "ne", x: x + w, y },
        { handle: "e", x: x + w, y: y + h / 2 },
        { handle: "se", x: x + w, y: y + h },
        { handle: "s", x: x + w / 2, y: y + h },
        { handle: "sw", x, y: y + h },
        { handle: "w", x, y: y + h / 2 },
      ];
    }
    case "line":
    case "arrow":
      return [
        { handle: "p1", x: shape.x1, y: shape.y1 },
        { handle: "p2", x: shape.x2, y: shape.y2 },
      ];
    case "marker":
      return shape.leader ? [{ handle: "p2", x: shape.leader.x, y: shape.leader.y }] : [];
    case "pen":
    case "text":
      return [];
  }
}

export function resizeShape<S extends Shape>(shape: S, handle: string, px: number, py: number, shift: boolean): S {
  switch (shape.kind) {
    case "line":
    case "arrow": {
      const first = handle === "p1";
      const fixedX = first ? shape.x2 : shape.x1;
      const fixedY = first ? shape.y2 : shape.y1;
      const p = shift ? snap45(fixedX, fixedY, px, py) : { x: px, y: py };
      return first ? { ...shape, x1: p.x, y1: p.y } : { ...shape, x2: p.x, y2: p.y };
    }
    case "marker":
      return handle === "p2" && shape.leader ? { ...shape, leader: { x: px, y: py } } : shape;
    case "rect":
    case "ellipse":
    case "pixelate": {
      let left = shape.x;
      let top = shape.y;
      let right = shape.x + shape.w;
      let bottom = shape.y + shape.h;
      let x = px;
      let y = py;
      if (shift && handle.length === 2) {
        const fx = handle.includes("w") ? right : left;
        const fy = handle.includes("n") ? bottom : top;
        ({ x, y } = constrainSquare(fx, fy, px, py));
      }
      if (handle.includes("w")) left = x;
      if (handle.includes("e")) right = x;
      if (handle.includes("n")) top = y;
      if (handle.includes("s")) bottom = y;
      return { ...shape, ...normalizedRect(left, top, right, bottom) };
    }
  }
  return shape;
}
