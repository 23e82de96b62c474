// Draws annotation shapes on a Canvas 2D context in image pixels, and renders a document over its picture.
import { familyList } from "../desktopFonts";
import type { Rect } from "../types";
import {
  DEFAULT_FONT_FAMILY,
  markerNumber,
  type AnnotationDoc,
  type LineShape,
  type MarkerShape,
  type PixelateShape,
  type Shape,
  type TextShape,
} from "./annotationModel";
import type { TextMeasurer } from "./shapeGeometry";

export type Context2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export interface DrawContext {
  ctx: Context2D;
  /** Never read while drawing: the redaction must not depend on the picture beneath it. */
  bgPixels: ImageData | null;
  measure: TextMeasurer;
}

export interface LoadedBackground {
  bitmap: ImageBitmap;
  pixels: ImageData;
  width: number;
  height: number;
}

export interface RedactGrid {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  block: number;
  cols: number;
  rows: number;
  colors: Uint8Array;
}

export const SHADOW_COLOR = "rgba(0,0,0,0.25)";
export const LINE_HEIGHT = 1.25;
export { DEFAULT_FONT_FAMILY };

const MARKER_DARK_TEXT = new Set(["#FFFFFF", "#FFCC00"]);

export function fontString(size: number, bold: boolean, italic = false, family: string = DEFAULT_FONT_FAMILY): string {
  return `${italic ? "italic " : ""}${bold ? "700" : "400"} ${size}px ${familyList(family)}`;
}

export function textMeasurer(ctx: Context2D): TextMeasurer {
  return (text, size, bold, italic, family) => {
    ctx.save();
    ctx.font = fontString(size, bold, italic, family);
    const w = ctx.measureText(text).width;
    ctx.restore();
    return { w, h: size * LINE_HEIGHT };
  };
}

export function drawShapes(dc: DrawContext, doc: AnnotationDoc, options?: { skipIds?: ReadonlySet<string> }): void {
  for (const shape of doc.shapes) {
    if (shape.hidden || options?.skipIds?.has(shape.id)) continue;
    drawShape(dc, doc, shape);
  }
}

/** Antialiasing reaches a pixel past the geometry; one more keeps clear of rounding. */
export const INK_MARGIN = 2;

/** The box from (x0, y0) to (x1, y1), either way round, grown by `by` on every side. */
export function inkBox(x0: number, y0: number, x1: number, y1: number, by: number): Rect {
  const x = Math.min(x0, x1) - by;
  const y = Math.min(y0, y1) - by;
  return { x, y, w: Math.abs(x1 - x0) + 2 * by, h: Math.abs(y1 - y0) + 2 * by };
}

/**
 * Rectangles that hold every pixel drawShape paints for the shape, in the shape's pixels; none for
 * a hidden shape. Generous rather than tight: a pixel left outside would be lost from an export.
 */
export function shapeDrawnArea(shape: Shape, doc: AnnotationDoc, measure: TextMeasurer): Rect[] {
  if (shape.hidden) return [];
  // strokeTwice's halo is the widest stroke, and round joins and caps stay within half of it.
  const halo = (shape.width + 2) / 2 + INK_MARGIN;
  switch (shape.kind) {
    case "rect": {
      const outer = inkBox(shape.x, shape.y, shape.x + shape.w, shape.y + shape.h, halo);
      // An outline only: four bands along the edges, as deep as the halo and a rounded corner.
      const radius = Math.max(0, Math.min(shape.radius ?? 0, Math.abs(shape.w) / 2, Math.abs(shape.h) / 2));
      const band = 2 * halo + radius;
      if (2 * band >= Math.min(outer.w, outer.h)) return [outer];
      const { x, y, w, h } = outer;
      return [
        { x, y, w, h: band },
        { x, y: y + h - band, w, h: band },
        { x, y: y + band, w: band, h: h - 2 * band },
        { x: x + w - band, y: y + band, w: band, h: h - 2 * band },
      ];
    }
    case "ellipse": {
      const rx = Math.max(0.5, Math.abs(shape.w) / 2);
      const ry = Math.max(0.5, Math.abs(shape.h) / 2);
      const cx = shape.x + shape.w / 2;
      const cy = shape.y + shape.h / 2;
      return [inkBox(cx - rx, cy - ry, cx + rx, cy + ry, halo)];
    }
    case "line":
      return [inkBox(shape.x1, shape.y1, shape.x2, shape.y2, halo)];
    case "arrow": {
      if (Math.hypot(shape.x2 - shape.x1, shape.y2 - shape.y1) === 0) return [];
      // The head's corners lie within its size of the tip, its 2 px outline around them.
      const head = Math.max(10, 4 * shape.width) + 1 + INK_MARGIN;
      return [
        inkBox(shape.x1, shape.y1, shape.x2, shape.y2, halo),
        inkBox(shape.x2, shape.y2, shape.x2, shape.y2, head),
      ];
    }
    case "pen": {
      const p = shape.points;
      if (p.length < 2) return [];
      let x0 = Infinity;
      let y0 = Infinity;
      let x1 = -Infinity;
      let y1 = -Infinity;
      for (let i = 0; i + 1 < p.length; i += 2) {
        x0 = Math.min(x0, p[i]!);
        x1 = Math.max(x1, p[i]!);
        y0 = Math.min(y0, p[i + 1]!);
        y1 = Math.max(y1, p[i + 1]!);
      }
      // A control point lies at most a sixth of the points' spread outside them.
      const dx = (x1 - x0) / 6;
      const dy = (y1 - y0) / 6;
      return [inkBox(x0 - dx, y0 - dy, x1 + dx, y1 + dy, halo)];
    }
    case "text": {
      const lines = shape.text.split("\n");
      const size = shape.fontSize;
      const w = Math.max(...lines.map((line) => measure(line, size, shape.bold, shape.italic, shape.fontFamily).w));
      // Glyphs may overhang their advance and the em box (italics, accents); the outline is 3 px.
      const pad = size + 1.5 + INK_MARGIN;
      return [inkBox(shape.x, shape.y, shape.x + w, shape.y + lines.length * size * LINE_HEIGHT, pad)];
    }
    case "pixelate": {
      // Whole-pixel blocks from floor(x) to ceil(x + w), none when the size is not positive.
      if (!(shape.w > 0 && shape.h > 0)) return [];
      const { x, y, w, h } = shape;
      return [inkBox(Math.floor(x), Math.floor(y), Math.ceil(x + w), Math.ceil(y + h), 1)];
    }
    case "marker": {
      const label = measure(String(markerNumber(doc, shape.id)), 15, true, false, DEFAULT_FONT_FAMILY).w;
      const r = Math.max(16, label / 2 + 1) + INK_MARGIN;
      const area = [inkBox(shape.x, shape.y, shape.x, shape.y, r)];
      if (shape.leader) area.push(inkBox(shape.x, shape.y, shape.leader.x, shape.leader.y, 3 + INK_MARGIN));
      return area;
    }
  }
}

/** shapeDrawnArea of every shape drawShapes draws. */
export function shapesDrawnArea(doc: AnnotationDoc, measure: TextMeasurer): Rect[] {
  return doc.shapes.flatMap((shape) => shapeDrawnArea(shape, doc, measure));
}

export function drawShape(dc: DrawContext, doc: AnnotationDoc, shape: Shape): void {
  const { ctx } = dc;
  ctx.save();
  ctx.globalAlpha = shape.opacity;
  switch (shape.kind) {
    case "rect":
      strokeTwice(
        ctx,
        (c) => {
          const r = shape.radius ?? 0;
          if (r > 0 && typeof c.roundRect === "function") c.roundRect(shape.x, shape.y, shape.w, shape.h, r);
          else c.rect(shape.x, shape.y, shape.w, shape.h);
        },
        shape.color,
        shape.width,
      );
      break;
    case "ellipse":
      strokeTwice(
        ctx,
        (c) =>
          c.ellipse(
            shape.x + shape.w / 2,
            shape.y + shape.h / 2,
            Math.max(0.5, shape.w / 2),
            Math.max(0.5, shape.h / 2),
            0,
            0,
            Math.PI * 2,
          ),
        shape.color,
        shape.width,
      );
      break;
    case "line":
      strokeTwice(ctx, segment(shape.x1, shape.y1, shape.x2, shape.y2), shape.color, shape.width);
      break;
    case "arrow":
      drawArrow(ctx, shape);
      break;
    case "pen":
      if (shape.points.length >= 2) strokeTwice(ctx, (c) => penPath(c, shape.points), shape.color, shape.width);
      break;
    case "text":
      drawText(dc, shape);
      break;
    case "pixelate":
      drawRedact(ctx, shape);
      break;
    case "marker":
      drawMarker(ctx, doc, shape);
      break;
  }
  ctx.restore();
}

type PathBuilder = (ctx: Context2D) => void;

function segment(x1: number, y1: number, x2: number, y2: number): PathBuilder {
  return (c) => {
    c.moveTo(x1, y1);
    c.lineTo(x2, y2);
  };
}

/** A halo stroke one pixel wider on each side, then the colour over it. */
function strokeTwice(ctx: Context2D, build: PathBuilder, color: string, width: number): void {
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  for (const [style, w] of [
    [SHADOW_COLOR, width + 2],
    [color, width],
  ] as const) {
    ctx.beginPath();
    build(ctx);
    ctx.strokeStyle = style;
    ctx.lineWidth = w;
    ctx.stroke();
  }
}

function penPath(ctx: Context2D, points: readonly number[]): void {
  const n = Math.floor(points.length / 2);
  const px = (i: number) => points[2 * Math.min(Math.max(i, 0), n - 1)]!;
  const py = (i: number) => points[2 * Math.min(Math.max(i, 0), n - 1) + 1]!;
  ctx.moveTo(px(0), py(0));
  if (n <= 2) {
    ctx.lineTo(px(n - 1), py(n - 1));
    return;
  }
  for (let i = 0; i <= n - 2; i++) {
    ctx.bezierCurveTo(
      px(i) + (px(i + 1) - px(i - 1)) / 6,
      py(i) + (py(i + 1) - py(i - 1)) / 6,
      px(i + 1) - (px(i + 2) - px(i)) / 6,
      py(i + 1) - (py(i + 2) - py(i)) / 6,
      px(i + 1),
      py(i + 1),
    );
  }
}

function drawArrow(ctx: Context2D, shape: LineShape): void {
  const { x1, y1, x2, y2, color, width } = shape;
  const length = Math.hypot(x2 - x1, y2 - y1);
  if (length === 0) return;
  const ux = (x2 - x1) / length;
  const uy = (y2 - y1) / length;
  const s = Math.max(10, 4 * width);
  strokeTwice(ctx, segment(x1, y1, x2 - 0.7 * s * ux, y2 - 0.7 * s * uy), color, width);
  const corner = (a: number): [number, number] => [
    x2 - s * (ux * Math.cos(a) - uy * Math.sin(a)),
    y2 - s * (uy * Math.cos(a) + ux * Math.sin(a)),
  ];
  const [ax, ay] = corner(Math.PI / 7);
  const [bx, by] = corner(-Math.PI / 7);
  ctx.beginPath();
  ctx.moveTo(x2, y2);
  ctx.lineTo(ax, ay);
  ctx.lineTo(bx, by);
  ctx.closePath();
  ctx.lineJoin = "round";
  ctx.lineWidth = 2;
  ctx.strokeStyle = SHADOW_COLOR;
  ctx.stroke();
  ctx.fillStyle = color;
  ctx.fill();
}

function drawText(dc: DrawContext, shape: TextShape): void {
  const { ctx } = dc;
  ctx.font = fontString(shape.fontSize, shape.bold, shape.italic, shape.fontFamily);
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.lineJoin = "round";
  const thickness = Math.max(1, shape.fontSize / 14);
  shape.text.split("\n").forEach((line, i) => {
    const top = shape.y + i * shape.fontSize * LINE_HEIGHT;
    ctx.lineWidth = 3;
    ctx.strokeStyle = SHADOW_COLOR;
    ctx.strokeText(line, shape.x, top);
    ctx.fillStyle = shape.color;
    ctx.fillText(line, shape.x, top);
    if (!shape.underline || line === "") return;
    const uy = top + shape.fontSize * 1.05;
    const w = dc.measure(line, shape.fontSize, shape.bold, shape.italic, shape.fontFamily).w;
    ctx.lineCap = "butt";
    for (const [style, lw] of [
      [SHADOW_COLOR, thickness + 2],
      [shape.color, thickness],
    ] as const) {
      ctx.beginPath();
      ctx.moveTo(shape.x, uy);
      ctx.lineTo(shape.x + w, uy);
      ctx.strokeStyle = style;
      ctx.lineWidth = lw;
      ctx.stroke();
    }
  });
}

function drawMarker(ctx: Context2D, doc: AnnotationDoc, shape: MarkerShape): void {
  const { x, y, color, leader } = shape;
  if (leader) {
    strokeTwice(ctx, segment(x, y, leader.x, leader.y), color, 2);
    ctx.beginPath();
    ctx.arc(leader.x, leader.y, 3, 0, Math.PI * 2);
    ctx.fillStyle = color;
    ctx.fill();
  }
  ctx.beginPath();
  ctx.arc(x, y, 15, 0, Math.PI * 2);
  ctx.lineWidth = 2;
  ctx.strokeStyle = SHADOW_COLOR;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(x, y, 14, 0, Math.PI * 2);
  ctx.fillStyle = color;
  ctx.fill();
  ctx.font = fontString(15, true);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillStyle = MARKER_DARK_TEXT.has(color.toUpperCase()) ? "#1C1C1E" : "#FFFFFF";
  ctx.fillText(String(markerNumber(doc, shape.id)), x, y + 0.5);
}

function drawRedact(ctx: Context2D, shape: PixelateShape): void {
  const grid = redactPattern(shape.x, shape.y, shape.w, shape.h, redactBlockSize(shape.width), shape.seed || shape.id);
  for (let r = 0; r < grid.rows; r++) {
    for (let c = 0; c < grid.cols; c++) {
      const g = grid.colors[3 * (r * grid.cols + c)]!;
      const left = grid.x0 + c * grid.block;
      const top = grid.y0 + r * grid.block;
      ctx.fillStyle = `rgb(${g},${g},${g})`;
      ctx.fillRect(left, top, Math.min(grid.block, grid.x1 - left), Math.min(grid.block, grid.y1 - top));
    }
  }
}

function redactBlockSize(width: number): number {
  const c = Math.min(Math.max(width, 1), 16);
  return Math.floor(4 + ((c - 1) * 28) / 15 + 0.5);
}

function seedHash(seed: string, k: number): number {
  let h = (2166136261 ^ k) >>> 0;
  for (let i = 0; i < seed.length; i++) {
    h = Math.imul(h ^ seed.charCodeAt(i), 16777619) >>> 0;
  }
  return h;
}

function sfc32(a: number, b: number, c: number, d: number): () => number {
  return () => {
    let t = (a + b) >>> 0;
    a = (b ^ (b >>> 9)) >>> 0;
    b = (c + (c << 3)) >>> 0;
    c = ((c << 21) | (c >>> 11)) >>> 0;
    d = (d + 1) >>> 0;
    t = (t + d) >>> 0;
    c = (c + t) >>> 0;
    return t / 4294967296;
  };
}

function redactPattern(x: number, y: number, w: number, h: number, block: number, seed: string): RedactGrid {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const x1 = Math.ceil(x + w);
  const y1 = Math.ceil(y + h);
  if (x1 <= x0 || y1 <= y0) return { x0, y0, x1: x0, y1: y0, block, cols: 0, rows: 0, colors: new Uint8Array(0) };
  const cols = Math.ceil((x1 - x0) / block);
  const rows = Math.ceil((y1 - y0) / block);
  const next = sfc32(seedHash(seed, 1), seedHash(seed, 2), seedHash(seed, 3), seedHash(seed, 4));
  for (let i = 0; i < 12; i++) next();
  const colors = new Uint8Array(cols * rows * 3);
  for (let i = 0; i < cols * rows; i++) {
    colors.fill(48 + Math.floor(next() * 161), 3 * i, 3 * i + 3);
  }
  return { x0, y0, x1, y1, block, cols, rows, colors };
}

export async function loadBackground(url: string): Promise<LoadedBackground> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`background fetch failed: ${response.status}`);
  const bitmap = await createImageBitmap(await response.blob());
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(bitmap, 0, 0);
  const pixels = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
  return { bitmap, pixels, width: bitmap.width, height: bitmap.height };
}

export function renderCanvas(
  doc: AnnotationDoc,
  bitmap: ImageBitmap,
  pixels: ImageData | null,
  scale: number,
): OffscreenCanvas {
  const canvas = new OffscreenCanvas(
    Math.max(1, Math.round(bitmap.width * scale)),
    Math.max(1, Math.round(bitmap.height * scale)),
  );
  const ctx = canvas.getContext("2d")!;
  ctx.scale(scale, scale);
  ctx.drawImage(bitmap, 0, 0);
  drawShapes({ ctx, bgPixels: pixels, measure: textMeasurer(ctx) }, doc);
  return canvas;
}

export async function renderPng(doc: AnnotationDoc, bitmap: ImageBitmap, pixels: ImageData | null): Promise<Uint8Array> {
  const blob = await renderCanvas(doc, bitmap, pixels, 1).convertToBlob({ type: "image/png" });
  return new Uint8Array(await blob.arrayBuffer());
}

export function renderThumbnail(
  doc: AnnotationDoc,
  bitmap: ImageBitmap,
  pixels: ImageData | null,
  maxWidth: number,
): OffscreenCanvas {
  return renderCanvas(doc, bitmap, pixels, Math.min(1, maxWidth / bitmap.width));
}
