// Paints one overlay's canvas from its frozen frame and the interaction state; sizes are physical pixels.
import { familyList } from "../../shared/desktopFonts";
import type { Rect } from "../../shared/types";
import { loupeCentre, sizeLabelAt, type Point } from "./overlayGestures";
import { intersectRectOrNull, toLocalRect } from "./rectHelpers";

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

export function drawOverlay(canvas: HTMLCanvasElement, picture: OverlayPicture): void {
  const { bitmap, monitor: m } = picture;
  const W = m.w;
  const H = m.h;
  // Setting the size clears the canvas, so only a real change does it.
  if (canvas.width !== W) canvas.width = W;
  if (canvas.height !== H) canvas.height = H;
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const whole = { x: 0, y: 0, w: W, h: H };
  ctx.drawImage(bitmap, 0, 0, W, H);
  ctx.fillStyle = "rgba(0,0,0,0.4)";
  ctx.fillRect(0, 0, W, H);

  if (picture.selection === null && !picture.dragging && picture.hovered) {
    const c = intersectRectOrNull(toLocalRect(picture.hovered, m), whole);
    if (c) {
      unveil(ctx, bitmap, c);
      ctx.fillStyle = "rgba(0,122,255,0.10)";
      ctx.fillRect(c.x, c.y, c.w, c.h);
      ctx.strokeStyle = "#007AFF";
      ctx.lineWidth = 2;
      ctx.strokeRect(c.x + 1, c.y + 1, c.w - 2, c.h - 2);
    }
  }

  const sel = picture.selection;
  if (sel && sel.w > 0 && sel.h > 0) {
    const l = toLocalRect(sel, m);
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
    drawSizeLabel(ctx, `${sel.w} × ${sel.h}`, at.x, at.y);
  }

  if (picture.dragging && picture.pointer) {
    const p = { x: picture.pointer.x - m.x, y: picture.pointer.y - m.y };
    if (p.x >= 0 && p.x < W && p.y >= 0 && p.y < H) overlayLoupe(ctx, bitmap, p, W, H);
  }
}

export function clearCanvas(canvas: HTMLCanvasElement): void {
  canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
}
