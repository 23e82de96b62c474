// The overlays' pictures of one desktop drawn side by side in Chromium: one size label and one
// loupe for all monitors, at the page's scale.
import { describe, expect, it } from "vitest";
import type { Rect } from "../../shared/types";
import { drawOverlay, type OverlayPicture } from "./overlayDraw";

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
async function drawAll(state: Omit<OverlayPicture, "bitmap" | "monitor" | "monitors">): Promise<ImageData[]> {
  const bitmap = await frame(600, 500);
  return monitors.map((monitor) => {
    const canvas = document.createElement("canvas");
    drawOverlay(canvas, { bitmap, monitor, monitors, ...state });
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

const idle = { scale: 1, selection: null, hovered: null, dragging: false, pointer: null };

describe("one size label and one loupe over several monitors", () => {
  it.each([
    ["on the first monitor", r(50, 50, 100, 80), 0],
    ["across two: on the monitor of the bottom-right corner", r(500, 50, 300, 80), 1],
    ["at the right edge of a middle monitor, kept whole there", r(1000, 50, 190, 440), 1],
  ])("a selection %s shows its label on that monitor alone", async (_, selection, owner) => {
    const images = await drawAll({ ...idle, selection });
    images.forEach((image, i) => {
      const box = labelBox(image);
      if (i !== owner) return expect(box, `monitor ${i}`).toBeNull();
      expect(box, `monitor ${i}`).not.toBeNull();
      expect(box!.x + box!.w).toBeLessThanOrEqual(600);
      expect(box!.y + box!.h).toBeLessThanOrEqual(500);
      expect(box!.h).toBeGreaterThanOrEqual(22);
      expect(box!.h).toBeLessThanOrEqual(24);
    });
  });

  it("draws the label at twice the size at scale 2", async () => {
    const [one] = await drawAll({ ...idle, selection: r(50, 50, 100, 80) });
    const [two] = await drawAll({ ...idle, scale: 2, selection: r(50, 50, 100, 80) });
    const [a, b] = [labelBox(one!)!, labelBox(two!)!];
    expect(b.h).toBeGreaterThanOrEqual(2 * a.h - 2);
    expect(b.w).toBeGreaterThanOrEqual(2 * a.w - 4);
    // Its gap from the selection's corner grows with it.
    expect(b.x - 150).toBeGreaterThanOrEqual(2 * (a.x - 150) - 1);
  });

  it("draws the loupe only on the monitor under the pointer of the drag", async () => {
    const images = await drawAll({ ...idle, dragging: true, pointer: { x: 700, y: 150 } });
    expect(images.map(unveiled).map((n) => n > 1000)).toEqual([false, true, false]);
    const [, atTwo] = await drawAll({ ...idle, scale: 2, dragging: true, pointer: { x: 700, y: 150 } });
    expect(unveiled(atTwo!)).toBeGreaterThan(3.5 * unveiled(images[1]!));
  });
});
