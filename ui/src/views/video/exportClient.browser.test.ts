// The export on real canvases in Chromium (npm run test:browser): the crop and the straight-alpha
// bytes that reach the native side, on an OffscreenCanvas and on the detached canvas fallback.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import { newDocument, type BoxShape } from "../../shared/editor/annotationModel";
import { drawShapes, shapesDrawnArea } from "../../shared/editor/shapeRenderer";
import { decodeMessage } from "../../shared/testing/exportMessage";
import { contentBounds, exportVideo, type OverlayRenderer } from "./exportClient";

const inBrowser = typeof OffscreenCanvas !== "undefined";
const W = 64;
const H = 48;

// Every frame copied as it arrives, since the client reuses its message buffer.
async function exportFrames(renderOverlay: OverlayRenderer, outDuration = 40): Promise<Uint8Array[]> {
  const frames: Uint8Array[] = [];
  setTransport(
    new FakeTransport()
      .reply("video_export_begin", () => 1)
      .reply("video_export_frame", (args) => void frames.push((args as Uint8Array).slice())),
  );
  await exportVideo({
    recordingId: "20240101-000000-000",
    effects: { events: { width: W, height: H }, warp: { outDuration, toSrc: (o) => o } },
    renderOverlay,
  });
  return frames;
}

function crop(message: Uint8Array) {
  const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
  return { x: view.getUint32(24, true), y: view.getUint32(28, true), w: view.getUint32(32, true), h: view.getUint32(36, true) };
}

// A half-transparent red bar on frame 0 only.
const bar: OverlayRenderer = ({ ctx }, _, outputMs) => {
  if (outputMs > 0) return;
  ctx.fillStyle = "rgba(255, 0, 0, 0.5)";
  ctx.fillRect(10, 20, 30, 5);
};

describe.skipIf(!inBrowser)("exportVideo on a real canvas", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends the bar's rectangle with straight alpha, then a clean frame", async () => {
    const [drawn, clean] = await exportFrames(bar);
    expect(crop(drawn!)).toEqual({ x: 10, y: 20, w: 30, h: 5 });
    expect(drawn!.byteLength).toBe(40 + 30 * 5 * 4);
    const pixels = drawn!.subarray(40);
    for (let i = 0; i < pixels.length; i += 4) {
      expect([pixels[i], pixels[i + 1], pixels[i + 2]]).toEqual([255, 0, 0]);
      expect(Math.abs(pixels[i + 3]! - 128)).toBeLessThanOrEqual(1);
    }
    expect(clean!.byteLength).toBe(40);
  });

  it("sends the same messages from the detached canvas where OffscreenCanvas is missing", async () => {
    const offscreen = await exportFrames(bar);
    vi.stubGlobal("OffscreenCanvas", undefined);
    const detached = await exportFrames(bar);
    expect(detached.map((m) => [...m])).toEqual(offscreen.map((m) => [...m]));
  });

  it("crops an annotation drawn by the shape renderer to the canvas's own read-back", async () => {
    const rect: BoxShape = { id: "a", kind: "rect", x: 12, y: 8, w: 20, h: 16, color: "#00FF00", width: 3, opacity: 1, hidden: false };
    const doc = { ...newDocument({ path: "", width: W, height: H }), shapes: [rect] };
    let expected: ReturnType<typeof contentBounds> = null;
    const frames = await exportFrames((target) => {
      drawShapes(target, doc);
      expected = contentBounds(target.ctx.getImageData(0, 0, W, H).data, W, H);
    }, 0);
    expect(expected).not.toBeNull();
    // The stroke and its shadow reach past the rectangle's own edges.
    expect(expected!.x).toBeLessThanOrEqual(12);
    expect(expected!.x + expected!.w).toBeGreaterThanOrEqual(32);
    expect(crop(frames[0]!)).toEqual(expected);
  });

  it("sends the same overlay reading back only the shapes' area as reading back the whole frame", async () => {
    const base = { color: "#3366FF", width: 2, opacity: 0.8, hidden: false };
    const shapes = [
      { ...base, id: "a", kind: "rect", x: 4, y: 4, w: 30, h: 20, radius: 5 },
      { ...base, id: "b", kind: "ellipse", x: 40, y: 30, w: 18, h: 12 },
    ] as BoxShape[];
    const doc = { ...newDocument({ path: "", width: W, height: H }), shapes };
    const answered = await exportFrames((target) => {
      drawShapes(target, doc);
      return shapesDrawnArea(doc, target.measure);
    }, 0);
    const whole = await exportFrames((target) => drawShapes(target, doc), 0);
    // A crop for each shape, and the same pixels as the one crop around both.
    const apart = decodeMessage(answered[0]!, W, H);
    const together = decodeMessage(whole[0]!, W, H);
    expect(apart.crops).toHaveLength(2);
    expect(together.crops).toHaveLength(1);
    expect(together.crops[0]!.w).toBeGreaterThan(40);
    expect([...apart.frame]).toEqual([...together.frame]);
  });
});
