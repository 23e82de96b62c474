// Paints one overlay's canvas from its frozen frame and the interaction state; sizes are physical pixels.
import { familyList } from "../../shared/desktopFonts";
import type { Rect } from "../../shared/types";
import { loupeCentre, sizeLabelAt, type Point } from "./overlayGestures";
import { intersectRectOrNull, sameRect, toLocalRect } from "./rectHelpers";

export interface OverlayPicture {
  bitmap: CanvasImageSource;
  /** This overlay's monitor in desktop pixels; its size is the frame's. */
  monitor: Rect;
  selection: Rect | null;
  hovered: Rect | null;
  dragging: boolean;
  /** The last position where this overlay saw the pointer, desktop pixels. */
  pointer: Point | null;
}


// Copies the frame's pixels of `r` over whatever has been painted there.
function unveil(ctx: CanvasRenderingContext2D, bitmap: CanvasImageSource, r: Rect): void {
  ctx.drawImage(bitmap, r.x, r.y, r.w, r.h, r.x, r.y, r.w, r.h);
}

export const SIZE_LABEL_FONT = () => `600 13px ${familyList("Segoe UI Variable Text")}`;

export function drawSizeLabel(ctx: CanvasRenderingContext2D, text: string, x: number, y: number): void {
  ctx.font = SIZE_LABEL_FONT();
  const width = ctx.measureText(text).width + 16;
  ctx.beginPath();
  ctx.roundRect(x, y, width, 24, 12);
  ctx.fillStyle = "rgba(20,20,22,0.9)";
  ctx.fill();
  ctx.fillStyle = "#fff";
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  ctx.fillText(text, x + 8, y + 12.5);
}

function overlayLoupe(ctx: CanvasRenderingContext2D, bitmap: CanvasImageSource, p: Point, w: number, h: number): void {
  const c = loupeCentre(p, w, h);
  ctx.save();
  ctx.beginPath();
  ctx.arc(c.x, c.y, 60, 0, 2 * Math.PI);
  ctx.clip();
  ctx.imageSmoothingEnabled = false;
  // Only the part of the source square inside the frame is copied; the veil shows elsewhere.
  const sx = Math.max(0, p.x - 30);
  const sy = Math.max(0, p.y - 30);
  const sw = Math.min(w, p.x + 30) - sx;
  const sh = Math.min(h, p.y + 30) - sy;
  if (sw > 0 && sh > 0) {
    ctx.drawImage(bitmap, sx, sy, sw, sh, c.x - 60 + (sx - (p.x - 30)) * 2, c.y - 60 + (sy - (p.y - 30)) * 2, sw * 2, sh * 2);
  }
  ctx.beginPath();
  ctx.moveTo(c.x - 60, c.y + 0.5);
  ctx.lineTo(c.x + 60, c.y + 0.5);
  ctx.moveTo(c.x + 0.5, c.y - 60);
  ctx.lineTo(c.x + 0.5, c.y + 60);
  ctx.strokeStyle = "rgba(255,255,255,0.8)";
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.restore();
  for (const [style, width] of [["rgba(0,0,0,0.5)", 3], ["#fff", 1.5]] as const) {
    ctx.beginPath();
    ctx.arc(c.x, c.y, 61, 0, 2 * Math.PI);
    ctx.strokeStyle = style;
    ctx.lineWidth = width;
    ctx.stroke();
  }
}

function sizeText(selection: Rect): string {
  return `${selection.w} × ${selection.h}`;
}

// The marks a picture draws over its veiled frame, in canvas pixels: the hovered window's part of
// the canvas, the selection and where the loupe's pointer is.
interface Marks {
  hovered: Rect | null;
  selection: Rect | null;
  loupe: Point | null;
}

function marksOf(picture: OverlayPicture): Marks {
  const m = picture.monitor;
  const whole = { x: 0, y: 0, w: m.w, h: m.h };
  const marks: Marks = { hovered: null, selection: null, loupe: null };
  if (picture.selection === null && !picture.dragging && picture.hovered)
    marks.hovered = intersectRectOrNull(toLocalRect(picture.hovered, m), whole);
  const sel = picture.selection;
  if (sel && sel.w > 0 && sel.h > 0) marks.selection = toLocalRect(sel, m);
  if (picture.dragging && picture.pointer) {
    const p = { x: picture.pointer.x - m.x, y: picture.pointer.y - m.y };
    if (p.x >= 0 && p.x < m.w && p.y >= 0 && p.y < m.h) marks.loupe = p;
  }
  return marks;
}

// The boxes a picture's marks are drawn in; outside them the canvas shows the veiled frame.
function markBoxes(ctx: CanvasRenderingContext2D, picture: OverlayPicture): Rect[] {
  const { w: W, h: H } = picture.monitor;
  const { hovered, selection: l, loupe } = marksOf(picture);
  const boxes: Rect[] = [];
  if (hovered) boxes.push(hovered);
  if (l) {
    // The halo reaches 2 pixels out, the handles 3.
    boxes.push({ x: l.x - 4, y: l.y - 4, w: l.w + 8, h: l.h + 8 });
    const at = sizeLabelAt(l, W, H);
    ctx.font = SIZE_LABEL_FONT();
    boxes.push({ x: at.x - 1, y: at.y - 1, w: ctx.measureText(sizeText(l)).width + 18, h: 26 });
  }
  if (loupe) {
    // The ring's outer stroke reaches 62.5 pixels from the centre.
    const c = loupeCentre(loupe, W, H);
    boxes.push({ x: c.x - 64, y: c.y - 64, w: 128, h: 128 });
  }
  return boxes;
}

/**
 * The part of the canvas that differs between `previous`, as drawn last, and `picture`: whole
 * pixels holding every mark of either, within the canvas, or null when neither has any.
 */
export function overlayDamage(
  ctx: CanvasRenderingContext2D,
  previous: OverlayPicture,
  picture: OverlayPicture,
): Rect | null {
  const W = picture.monitor.w;
  const H = picture.monitor.h;
  const boxes = [...markBoxes(ctx, previous), ...markBoxes(ctx, picture)];
  if (boxes.length === 0) return null;
  const left = Math.max(0, Math.floor(Math.min(...boxes.map((b) => b.x))));
  const top = Math.max(0, Math.floor(Math.min(...boxes.map((b) => b.y))));
  const right = Math.min(W, Math.ceil(Math.max(...boxes.map((b) => b.x + b.w))));
  const bottom = Math.min(H, Math.ceil(Math.max(...boxes.map((b) => b.y + b.h))));
  return right > left && bottom > top ? { x: left, y: top, w: right - left, h: bottom - top } : null;
}

/**
 * Draws `picture`. Given the picture the canvas shows (`previous`, of the same frame), only the part
 * where the two differ is painted again, so the page hands the screen an update of that size
 * rather than of the whole monitor on every move; the pixels are those of a whole drawing.
 */
export function drawOverlay(canvas: HTMLCanvasElement, picture: OverlayPicture, previous?: OverlayPicture | null): void {
  const { bitmap, monitor: m } = picture;
  const W = m.w;
  const H = m.h;
  // Setting the size clears the canvas, so only a real change does it.
  const resized = canvas.width !== W || canvas.height !== H;
  if (resized) {
    canvas.width = W;
    canvas.height = H;
  }
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const whole = { x: 0, y: 0, w: W, h: H };
  const known = !resized && previous && previous.bitmap === bitmap && sameRect(previous.monitor, m);
  const region = known ? overlayDamage(ctx, previous, picture) : whole;
  if (!region) return;
  ctx.save();
  if (region !== whole) {
    ctx.beginPath();
    ctx.rect(region.x, region.y, region.w, region.h);
    ctx.clip();
  }
  ctx.drawImage(bitmap, 0, 0, W, H);
  ctx.fillStyle = "rgba(0,0,0,0.4)";
  ctx.fillRect(0, 0, W, H);

  const { hovered, selection: l, loupe } = marksOf(picture);
  if (hovered) {
    unveil(ctx, bitmap, hovered);
    ctx.fillStyle = "rgba(0,122,255,0.10)";
    ctx.fillRect(hovered.x, hovered.y, hovered.w, hovered.h);
    ctx.strokeStyle = "#007AFF";
    ctx.lineWidth = 2;
    ctx.strokeRect(hovered.x + 1, hovered.y + 1, hovered.w - 2, hovered.h - 2);
  }

  if (l) {
    const c = intersectRectOrNull(l, whole);
    if (c) unveil(ctx, bitmap, c);
    for (const [style, width] of [["rgba(0,0,0,0.6)", 3], ["#fff", 1]] as const) {
      ctx.strokeStyle = style;
      ctx.lineWidth = width;
      ctx.strokeRect(l.x - 0.5, l.y - 0.5, l.w + 1, l.h + 1);
    }
    ctx.fillStyle = "#fff";
    for (const [x, y] of [[l.x, l.y], [l.x + l.w, l.y], [l.x, l.y + l.h], [l.x + l.w, l.y + l.h]] as const) {
      ctx.fillRect(x - 3, y - 3, 6, 6);
    }
    const at = sizeLabelAt(l, W, H);
    drawSizeLabel(ctx, sizeText(l), at.x, at.y);
  }

  if (loupe) overlayLoupe(ctx, bitmap, loupe, W, H);
  ctx.restore();
}

export function clearCanvas(canvas: HTMLCanvasElement): void {
  canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
}
