// Reading an export frame message back in tests: its crops, and the frame they make.
import { expect } from "vitest";
import type { Rect } from "../types";

/** A message's crops, and the width × height frame they give laid over a transparent one. */
export function decodeMessage(bytes: Uint8Array, width: number, height: number) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rectAt = (at: number): Rect => ({
    x: view.getUint32(at, true),
    y: view.getUint32(at + 4, true),
    w: view.getUint32(at + 8, true),
    h: view.getUint32(at + 12, true),
  });
  const frame = new Uint8ClampedArray(4 * width * height);
  const crops: Rect[] = [];
  let at = 24;
  for (let i = 0; i <= view.getUint32(4, true); i++) {
    const crop = rectAt(at);
    at += 16;
    crops.push(crop);
    for (let r = 0; r < crop.h; r++) {
      const row = bytes.subarray(at + 4 * r * crop.w, at + 4 * (r + 1) * crop.w);
      frame.set(row, 4 * ((crop.y + r) * width + crop.x));
    }
    at += 4 * crop.w * crop.h;
  }
  expect(at).toBe(bytes.byteLength);
  // A message without a crop names an empty one.
  return { crops: crops.filter((c) => c.w > 0 && c.h > 0), frame };
}
