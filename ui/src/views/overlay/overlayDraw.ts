// Paints one overlay's canvas from its frozen frame and the interaction state; sizes are physical pixels.
import { familyList } from "../../shared/desktopFonts";
import type { Rect } from "../../shared/types";
import { labelMonitor, loupeCentre, onMonitor, sizeLabelAt, type Point } from "./overlayGestures";
import { intersectRectOrNull, sameRect, toLocalRect } from "./rectHelpers";

export interface OverlayPicture {
  bitmap: CanvasImageSource;
  /** This overlay's monitor in desktop pixels; its size is the frame's. */
  monitor: Rect;
  /** Every monitor of the capture: the size label shows on one of them. */
  monitors: readonly Rect[];
  /** Physical pixels per page pixel: the label and the loupe are drawn at the page's size. */
  scale: number;
  selection: Rect | null;
  hovered: Rect | null;
  dragging: boolean;
  /** Where the pointer is in a drag, desktop pixels: the loupe shows on the monitor holding it. */
  pointer: Point | null;
}


// Copies the frame's pixels of `r` over whatever has been painted there.
function unveil(ctx: CanvasRenderingContext2D, bitmap: CanvasImageSource, r: Rect): void {
  ctx.drawImage(bitmap, r.x, r.y, r.w, r.h, r.x, r.y, r.w, r.h);
}

export const SIZE_LABEL_FONT = (scale = 1) => `600 ${13 * scale}px ${familyList("Segoe UI Variable Text")}`;

/** The size label's measured size at `scale`. */
export function measureSizeLabel(ctx: CanvasRenderingContext2D, text: string, scale: number): { w: number; h: number } {
  ctx.font = SIZE_LABEL_FONT(scale);
  return { w: Math.ceil(ctx.measureText(text).width + 16 * scale), h: 24 * scale };
}

export function drawSizeLabel(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, scale = 1): void {
  const { w, h } = measureSizeLabel(ctx, text, scale);
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, h / 2);
  ctx.fillStyle = "rgba(20,20,22,0.9)";
  ctx.fill();
  ctx.fillStyle = "#fff";
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  ctx.fillText(text, x + 8 * scale, y + 12.5 * scale);
}

function overlayLoupe(
  ctx: CanvasRenderingContext2D,
  bitmap: CanvasImageSource,
  p: Point,
  w: number,
  h: number,
  scale: number,
): void {
  const c = loupeCentre(p, w, h, scale);
  const radius = 60 * scale;
  // The source square's half side in frame pixels: the loupe magnifies it twice.
  const half = radius / 2;
  ctx.save();
  ctx.beginPath();
  ctx.arc(c.x, c.y, radius, 0, 2 * Math.PI);
  ctx.clip();
  ctx.imageSmoothingEnabled = false;
  // Only the part of the source square inside the frame is copied; the veil shows elsewhere.
  const sx = Math.max(0, p.x - half);
  const sy = Math.max(0, p.y - half);
  const sw = Math.min(w, p.x + half) - sx;
  const sh = Math.min(h, p.y + half) - sy;
  if (sw > 0 && sh > 0) {
    ctx.drawImage(
      bitmap,
      sx,
      sy,
      sw,
      sh,
      c.x - radius + (sx - (p.x - half)) * 2,
      c.y - radius + (sy - (p.y - half)) * 2,
      sw * 2,
      sh * 2,
    );
  }
  ctx.beginPath();
  ctx.moveTo(c.x - radius, c.y + 0.5);
  ctx.lineTo(c.x + radius, c.y + 0.5);
  ctx.moveTo(c.x + 0.5, c.y - radius);
  ctx.lineTo(c.x + 0.5, c.y + radius);
  ctx.strokeStyle = "rgba(255,255,255,0.8)";
  ctx.lineWidth = scale;
  ctx.stroke();
  ctx.restore();
  for (const [style, width] of [["rgba(0,0,0,0.5)", 3], ["#fff", 1.5]] as const) {
    ctx.beginPath();
    ctx.arc(c.x, c.y, radius + scale, 0, 2 * Math.PI);
    ctx.strokeStyle = style;
    ctx.lineWidth = width * scale;
    ctx.stroke();
  }
}

export function drawOverlay(canvas: HTMLCanvasElement, picture: OverlayPicture): void {
  const { bitmap, monitor: m, scale: s } = picture;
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
    // One label for the whole desktop, kept whole on the monitor that shows it.
    if (sameRect(labelMonitor(sel, picture.monitors), m)) {
      const text = `${sel.w} × ${sel.h}`;
      const at = sizeLabelAt(l, measureSizeLabel(ctx, text, s), W, H, 8 * s);
      drawSizeLabel(ctx, text, at.x, at.y, s);
    }
  }

  if (picture.dragging && picture.pointer && onMonitor(m, picture.pointer)) {
    overlayLoupe(ctx, bitmap, { x: picture.pointer.x - m.x, y: picture.pointer.y - m.y }, W, H, s);
  }
}

export function clearCanvas(canvas: HTMLCanvasElement): void {
  canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
}
