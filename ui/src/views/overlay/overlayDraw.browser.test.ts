// The overlays' pictures of one desktop drawn side by side in Chromium: every overlay places the
// size label by its own monitor's margins, the loupe shows where that overlay saw the pointer, and
// both keep their physical size whatever the page's scale.
import { describe, expect, it } from "vitest";
import type { Rect } from "../../shared/types";
import { drawOverlay, overlayDamage, type OverlayPicture } from "./overlayDraw";

const r = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
// Three monitors in a row.
const monitors = [r(0, 0, 600, 500), r(600, 0, 600, 500), r(1200, 0, 600, 500)];
const FRAME = [200, 100, 50] as const;

async function frame(w: number, h: number): Promise<ImageBitmap> {
  const bytes = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < bytes.length; i += 4) bytes.set([...FRAME, 255], i);
  return createImageBitmap(new ImageData(bytes, w, h));
}

// Each monitor's canvas for the same mirrored state.
async function drawAll(state: Omit<OverlayPicture, "bitmap" | "monitor">): Promise<ImageData[]> {
  const bitmap = await frame(600, 500);
  return monitors.map((monitor) => {
    const canvas = document.createElement("canvas");
    drawOverlay(canvas, { bitmap, monitor, ...state });
    return canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height);
  });
}

// The box holding the label's dark pixels, or null when none is drawn.
function labelBox(image: ImageData): Rect | null {
  let [left, top, right, bottom] = [Infinity, Infinity, -1, -1];
  for (let y = 0; y < image.height; y++)
    for (let x = 0; x < image.width; x++) {
      const i = (y * image.width + x) * 4;
      // The label's near-black fill; the veiled frame is far brighter in red.
      if (image.data[i]! < 40 && image.data[i + 1]! < 40 && image.data[i + 2]! < 40) {
        [left, top] = [Math.min(left, x), Math.min(top, y)];
        [right, bottom] = [Math.max(right, x), Math.max(bottom, y)];
      }
    }
  return right < 0 ? null : r(left, top, right - left + 1, bottom - top + 1);
}

// Pixels showing the frame unveiled: the selection's inside or the loupe's.
function unveiled(image: ImageData): number {
  let n = 0;
  for (let i = 0; i < image.data.length; i += 4) if (image.data[i] === FRAME[0] && image.data[i + 1] === FRAME[1]) n++;
  return n;
}

const idle = { selection: null, hovered: null, dragging: false, pointer: null };

describe("the size label and the loupe over several monitors", () => {
  it.each([
    // Only the first monitor holds it; the others lie right of it and draw the label off their canvas.
    ["on the first monitor", r(50, 50, 100, 80), [{ x: 158, y: 138 }, null, null]],
    // The first monitor lies left of the selection's corner: its label sits at its right margin.
    ["across two", r(500, 50, 300, 80), [{ x: 480, y: 138 }, { x: 208, y: 138 }, null]],
    ["near the bottom", r(700, 400, 300, 90), [{ x: 480, y: 470 }, { x: 408, y: 470 }, null]],
  ])("a selection %s: each overlay draws the label by its own margins", async (_, selection, spots) => {
    const images = await drawAll({ ...idle, selection });
    images.forEach((image, i) => {
      const box = labelBox(image);
      const spot = spots[i];
      if (!spot) return expect(box, `monitor ${i}`).toBeNull();
      expect(box && { x: box.x, y: box.y }, `monitor ${i}`).toEqual(spot);
      // 24 physical pixels tall, cut off at the right margin by nothing wider than 120.
      expect(box!.h).toBe(24);
      expect(box!.w).toBeGreaterThan(40);
      expect(box!.w).toBeLessThanOrEqual(120);
    });
  });

  it("draws the loupe where this overlay saw the pointer, 60 physical pixels in radius", async () => {
    const images = await drawAll({ ...idle, dragging: true, pointer: { x: 700, y: 150 } });
    const counts = images.map(unveiled);
    expect(counts.map((n) => n > 0)).toEqual([false, true, false]);
    // The magnified disc less its cross hairs.
    expect(counts[1]).toBeGreaterThan(Math.PI * 57 * 57);
    expect(counts[1]).toBeLessThan(Math.PI * 62 * 62);
    // Off once the drag ends, wherever the pointer was seen.
    const after = await drawAll({ ...idle, pointer: { x: 700, y: 150 } });
    expect(after.map(unveiled)).toEqual([0, 0, 0]);
  });
});

// A frame unlike itself everywhere, so that a pixel left from the last drawing or copied from the
// wrong place shows.
async function patterned(w: number, h: number): Promise<ImageBitmap> {
  const bytes = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) bytes.set([(x * 7 + y * 13) & 255, (x * 3) & 255, (y * 5 + x) & 255, 255], (y * w + x) * 4);
  return createImageBitmap(new ImageData(bytes, w, h));
}

function differing(a: ImageData, b: ImageData): number {
  let n = 0;
  for (let i = 0; i < a.data.length; i += 4)
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2]) n++;
  return n;
}

describe("a drawing after the last one paints only what differs", () => {
  // The middle monitor of the three.
  const monitor = monitors[1]!;
  const p = (x: number, y: number) => ({ x, y });
  type State = Partial<Omit<OverlayPicture, "bitmap" | "monitor">>;
  const drag = (selection: Rect, pointer: { x: number; y: number }): State => ({ dragging: true, selection, pointer });

  it.each<[string, State, State]>([
    ["a step of a drag", drag(r(650, 50, 100, 80), p(750, 130)), drag(r(650, 50, 140, 120), p(790, 170))],
    ["a drag back over itself", drag(r(650, 50, 300, 200), p(950, 250)), drag(r(650, 50, 120, 90), p(770, 140))],
    ["the end of a drag", drag(r(650, 50, 140, 120), p(790, 170)), { selection: r(650, 50, 140, 120), pointer: p(790, 170) }],
    ["the loupe flipping at the corner", drag(r(900, 250, 230, 180), p(1130, 430)), drag(r(900, 250, 260, 210), p(1160, 460))],
    ["the label held at the margins", { selection: r(1000, 380, 170, 100) }, { selection: r(1000, 380, 195, 119) }],
    ["a selection on another monitor", { selection: r(100, 60, 300, 200) }, { selection: r(100, 60, 480, 420) }],
    ["another hovered window", { hovered: r(620, 20, 200, 150) }, { hovered: r(900, 300, 250, 150) }],
    ["a hovered window leaving the monitor", { hovered: r(1100, 200, 300, 200) }, { hovered: r(1250, 200, 300, 200) }],
    ["a hovered window giving way to a drag", { hovered: r(620, 20, 200, 150) }, drag(r(700, 100, 60, 40), p(760, 140))],
    ["the selection gone", { selection: r(650, 50, 140, 120) }, {}],
  ])("%s: the pixels are those of a whole drawing", async (_, before, after) => {
    const bitmap = await patterned(600, 500);
    const whole = document.createElement("canvas");
    drawOverlay(whole, { bitmap, monitor, ...idle, ...after });
    const canvas = document.createElement("canvas");
    const last = { bitmap, monitor, ...idle, ...before };
    drawOverlay(canvas, last);
    drawOverlay(canvas, { bitmap, monitor, ...idle, ...after }, last);
    const pixels = (c: HTMLCanvasElement) => c.getContext("2d")!.getImageData(0, 0, 600, 500);
    expect(differing(pixels(canvas), pixels(whole))).toBe(0);
  });

  it("paints a small part of the monitor for a step of a drag, and all of it for a new frame", async () => {
    const bitmap = await patterned(600, 500);
    const ctx = document.createElement("canvas").getContext("2d")!;
    const before = { bitmap, monitor, ...idle, ...drag(r(650, 50, 100, 80), p(750, 130)) };
    const after = { ...before, ...drag(r(650, 50, 104, 83), p(754, 133)) };
    const damage = overlayDamage(ctx, before, after)!;
    // The selection, its label and the loupe beside its corner: a quarter of this small monitor.
    expect(damage.w * damage.h).toBeLessThan(0.25 * 600 * 500);

    // A frame of another capture is drawn whole, marks or none.
    const canvas = document.createElement("canvas");
    drawOverlay(canvas, before);
    const other = await frame(600, 500);
    drawOverlay(canvas, { ...before, bitmap: other, ...idle }, before);
    const veiled = canvas.getContext("2d")!.getImageData(0, 0, 600, 500);
    const plain = document.createElement("canvas");
    drawOverlay(plain, { bitmap: other, monitor, ...idle });
    expect(differing(veiled, plain.getContext("2d")!.getImageData(0, 0, 600, 500))).toBe(0);
  });
});
