// Checks in canvas tests that the area a drawing answers holds every pixel it painted: a pixel
// left outside would be missing from an export, which reads back only that area (every pixel a
// rectangle reaches into, out to whole pixels).
import type { Rect } from "../types";

export interface Coverage {
  /** Pixels with any byte not 0. */
  painted: number;
  /** The first few painted pixels that no rectangle of the area reaches into. */
  outside: { x: number; y: number }[];
}

export function coverage(ctx: OffscreenCanvasRenderingContext2D, area: readonly Rect[]): Coverage {
  const { width, height } = ctx.canvas;
  const data = ctx.getImageData(0, 0, width, height).data;
  const holds = (x: number, y: number) =>
    area.some((r) => r.x < x + 1 && x < r.x + r.w && r.y < y + 1 && y < r.y + r.h);
  const result: Coverage = { painted: 0, outside: [] };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = 4 * (y * width + x);
      if ((data[i]! | data[i + 1]! | data[i + 2]! | data[i + 3]!) === 0) continue;
      result.painted++;
      if (result.outside.length < 5 && !holds(x, y)) result.outside.push({ x, y });
    }
  }
  return result;
}
