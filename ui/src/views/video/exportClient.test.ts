import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { DrawContext } from "../../shared/editor/shapeRenderer";
import type { RecordingInfo, Rect } from "../../shared/types";
import {
  buildExportFrame,
  buildExportFrameFromRegions,
  contentBounds,
  exportCrops,
  exportFrameCount,
  exportVideo,
  MAX_FRAMES_IN_FLIGHT,
  readBackRects,
  type ExportOptions,
  type FrameRegion,
  type OverlayRenderer,
} from "./exportClient";
import { decodeMessage } from "../../shared/testing/exportMessage";
import { OUTPUT_FRAME_MS } from "./recordingFormat";

function hex(text: string): number[] {
  return text.split(/\s+/).filter(Boolean).map((b) => parseInt(b, 16));
}

function readHeader(bytes: Uint8Array) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    handle: view.getUint32(0, true),
    reserved: view.getUint32(4, true),
    sourceMs: view.getFloat64(8, true),
    outputMs: view.getFloat64(16, true),
    crop: { x: view.getUint32(24, true), y: view.getUint32(28, true), w: view.getUint32(32, true), h: view.getUint32(36, true) },
  };
}

/** The 2 × 2 blocks a crop touches. */
function blocksOf({ x, y, w, h }: Rect): Rect {
  const x0 = x - (x % 2);
  const y0 = y - (y % 2);
  return { x: x0, y: y0, w: Math.ceil((x + w) / 2) * 2 - x0, h: Math.ceil((y + h) / 2) * 2 - y0 };
}

function overlap(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/** A frame of width × height RGBA pixels with the given pixels set. */
function frameWith(width: number, height: number, drawn: [number, number, number[]][]): Uint8ClampedArray {
  const pixels = new Uint8ClampedArray(4 * width * height);
  for (const [x, y, rgba] of drawn) pixels.set(rgba, 4 * (y * width + x));
  return pixels;
}

const RED = [255, 0, 0, 255];

// The worked example of the message: one opaque red pixel at (3, 5).
const EXAMPLE = hex(`
  01 00 00 00  00 00 00 00
  00 00 00 00 00 00 59 40
  ab aa aa aa aa aa 50 40
  03 00 00 00 05 00 00 00
  01 00 00 00 01 00 00 00
  ff 00 00 ff`);

describe("exportFrameCount", () => {
  it.each([
    [0, 1],
    // 1000 / (1000 / 30) is just under 30 in floating point.
    [1000, 30],
    [100, 3],
    [60000, 1800],
    [33.34, 2],
  ])("an output of %s ms is %s frames", (ms, frames) => {
    expect(exportFrameCount(ms)).toBe(frames);
  });
});

describe("contentBounds", () => {
  it.each<[string, [number, number, number[]][], Rect | null]>([
    ["nothing drawn", [], null],
    ["one pixel", [[3, 5, RED]], { x: 3, y: 5, w: 1, h: 1 }],
    ["a pixel with only a colour byte set", [[2, 1, [1, 0, 0, 0]]], { x: 2, y: 1, w: 1, h: 1 }],
    ["a pixel with only alpha set", [[2, 1, [0, 0, 0, 1]]], { x: 2, y: 1, w: 1, h: 1 }],
    [
      "the widest row neither first nor last",
      [
        [4, 1, RED],
        [1, 3, RED],
        [6, 3, RED],
        [5, 4, RED],
      ],
      { x: 1, y: 1, w: 6, h: 4 },
    ],
    [
      "left and right from different rows",
      [
        [0, 2, RED],
        [7, 6, RED],
      ],
      { x: 0, y: 2, w: 8, h: 5 },
    ],
    [
      "the four corners",
      [
        [0, 0, RED],
        [7, 0, RED],
        [0, 7, RED],
        [7, 7, RED],
      ],
      { x: 0, y: 0, w: 8, h: 8 },
    ],
  ])("%s", (_, drawn, bounds) => {
    expect(contentBounds(frameWith(8, 8, drawn), 8, 8)).toEqual(bounds);
  });

  it("reads a frame that does not start on a word boundary", () => {
    const backing = new Uint8Array(1 + 4 * 16);
    const pixels = backing.subarray(1);
    pixels.set(RED, 4 * (2 * 4 + 1));
    expect(contentBounds(pixels, 4, 4)).toEqual({ x: 1, y: 2, w: 1, h: 1 });
  });

  it("refuses a frame shorter than its size", () => {
    expect(() => contentBounds(new Uint8Array(4 * 15), 4, 4)).toThrow(/60 bytes for 4×4/);
  });
});

describe("buildExportFrame", () => {
  it("writes the worked example byte for byte", () => {
    const pixels = frameWith(8, 8, [[3, 5, RED]]);
    const crop = contentBounds(pixels, 8, 8);
    const message = buildExportFrame(1, 100, 2 * OUTPUT_FRAME_MS, pixels, 8, crop);
    expect([...message]).toEqual(EXAMPLE);
  });

  it("is a 40-byte header with an empty rectangle without a crop", () => {
    const message = buildExportFrame(9, 12.5, 33.25, new Uint8ClampedArray(4 * 16), 4, null);
    expect(message.byteLength).toBe(40);
    expect(readHeader(message)).toEqual({ handle: 9, reserved: 0, sourceMs: 12.5, outputMs: 33.25, crop: { x: 0, y: 0, w: 0, h: 0 } });
  });

  it("copies the crop's rows from their places in the frame", () => {
    // Every byte of the 5 × 4 frame is its own index, so a wrong offset shows.
    const width = 5;
    const pixels = Uint8Array.from({ length: 4 * width * 4 }, (_, i) => i);
    const message = buildExportFrame(1, 0, 0, pixels, width, { x: 1, y: 2, w: 3, h: 2 });
    expect(message.byteLength).toBe(40 + 3 * 2 * 4);
    const rowAt = (x: number, y: number) => [...pixels.subarray(4 * (y * width + x), 4 * (y * width + x + 3))];
    expect([...message.subarray(40)]).toEqual([...rowAt(1, 2), ...rowAt(1, 3)]);
  });

  it("writes into a given buffer and views only the message", () => {
    const into = new ArrayBuffer(200);
    new Uint8Array(into).fill(0xee);
    const pixels = frameWith(8, 8, [[3, 5, RED]]);
    const message = buildExportFrame(1, 100, 2 * OUTPUT_FRAME_MS, pixels, 8, { x: 3, y: 5, w: 1, h: 1 }, into);
    expect(message.buffer).toBe(into);
    expect(message.byteOffset).toBe(0);
    // The reserved word is written, not left as the buffer held it.
    expect([...message]).toEqual(EXAMPLE);

    const small = new ArrayBuffer(43);
    const fresh = buildExportFrame(1, 100, 2 * OUTPUT_FRAME_MS, pixels, 8, { x: 3, y: 5, w: 1, h: 1 }, small);
    expect(fresh.buffer).not.toBe(small);
    expect([...fresh]).toEqual(EXAMPLE);
  });

  it.each<[string, number, Rect]>([
    ["a crop past the right edge", 1, { x: 6, y: 0, w: 3, h: 1 }],
    ["a crop past the bottom", 1, { x: 0, y: 7, w: 1, h: 2 }],
    ["a fractional crop", 1, { x: 0.5, y: 0, w: 1, h: 1 }],
    ["a negative handle", -1, { x: 0, y: 0, w: 1, h: 1 }],
  ])("refuses %s", (_, handle, crop) => {
    expect(() => buildExportFrame(handle, 0, 0, new Uint8ClampedArray(4 * 64), 8, crop)).toThrow(RangeError);
  });
});

/** The part `rect` of a width-pixel-wide frame, as the canvas reads it back. */
function regionOf(frame: Uint8ClampedArray, width: number, rect: Rect): FrameRegion {
  const pixels = new Uint8ClampedArray(4 * rect.w * rect.h);
  for (let r = 0; r < rect.h; r++) {
    const from = 4 * ((rect.y + r) * width + rect.x);
    pixels.set(frame.subarray(from, from + 4 * rect.w), 4 * r * rect.w);
  }
  return { ...rect, pixels };
}

describe("reading back only the regions drawn in", () => {
  const GREEN = [0, 255, 0, 128];
  // Every drawn pixel lies in one of the regions, as the renderer's answer promises.
  it.each<[string, [number, number, number[]][], Rect[]]>([
    ["nothing drawn in the regions", [], [{ x: 1, y: 1, w: 3, h: 2 }]],
    ["no regions at all", [], []],
    ["one pixel in a larger region", [[3, 5, RED]], [{ x: 1, y: 2, w: 5, h: 5 }]],
    ["one pixel that is its own region", [[3, 5, RED]], [{ x: 3, y: 5, w: 1, h: 1 }]],
    [
      "pixels in two regions far apart",
      [
        [0, 0, RED],
        [7, 7, GREEN],
      ],
      [
        { x: 0, y: 0, w: 2, h: 2 },
        { x: 6, y: 5, w: 2, h: 3 },
      ],
    ],
    [
      "overlapping regions, a pixel in both",
      [
        [3, 3, RED],
        [2, 1, GREEN],
        [5, 4, GREEN],
      ],
      [
        { x: 1, y: 1, w: 4, h: 3 },
        { x: 3, y: 2, w: 4, h: 4 },
      ],
    ],
    [
      "the bands of an outline, the middle left out",
      [
        [1, 1, RED],
        [6, 1, RED],
        [1, 6, RED],
        [6, 6, RED],
        [3, 1, GREEN],
        [1, 4, GREEN],
      ],
      [
        { x: 0, y: 0, w: 8, h: 2 },
        { x: 0, y: 6, w: 8, h: 2 },
        { x: 0, y: 2, w: 2, h: 4 },
        { x: 6, y: 2, w: 2, h: 4 },
      ],
    ],
    ["a region that is the whole frame", [[7, 0, RED]], [{ x: 0, y: 0, w: 8, h: 8 }]],
  ])("%s: every drawn pixel in its place, in tight crops of their own blocks", (_, drawn, rects) => {
    const frame = frameWith(8, 8, drawn);
    const regions = rects.map((r) => regionOf(frame, 8, r));
    const crops = exportCrops(regions);
    const message = buildExportFrameFromRegions(4, 10, 20, regions, crops);
    const sent = decodeMessage(message, 8, 8);
    expect(sent.crops).toEqual(crops);
    expect([...sent.frame]).toEqual([...frame]);
    crops.forEach((a, i) => {
      expect(contentBounds(regionOf(frame, 8, a).pixels, a.w, a.h)).toEqual({ x: 0, y: 0, w: a.w, h: a.h });
      for (const b of crops.slice(i + 1)) expect(overlap(blocksOf(a), blocksOf(b))).toBe(false);
    });
    // One crop is the plain message; none, its header with an empty rectangle.
    if (crops.length <= 1) expect([...message]).toEqual([...buildExportFrame(4, 10, 20, frame, 8, crops[0] ?? null)]);
  });

  it.each<[string, [number, number][], Rect[]]>([
    ["pixels far apart, a crop each", [[0, 0], [7, 7]], [{ x: 0, y: 0, w: 1, h: 1 }, { x: 7, y: 7, w: 1, h: 1 }]],
    ["neighbours in blocks of their own, kept apart", [[1, 1], [2, 1]], [{ x: 1, y: 1, w: 1, h: 1 }, { x: 2, y: 1, w: 1, h: 1 }]],
    ["neighbours in one block, joined", [[2, 1], [3, 1]], [{ x: 2, y: 1, w: 2, h: 1 }]],
  ])("crops %s", (_, drawn, expected) => {
    const frame = frameWith(8, 8, drawn.map(([x, y]) => [x, y, RED]));
    // A one-pixel region around each pixel, so only the joining is under test.
    const regions = drawn.map(([x, y]) => regionOf(frame, 8, { x, y, w: 1, h: 1 }));
    expect(exportCrops(regions)).toEqual(expected);
  });

  it("writes the count of further crops, and each one's place before its pixels", () => {
    const frame = frameWith(8, 8, [
      [0, 0, RED],
      [7, 7, RED],
    ]);
    const regions = [regionOf(frame, 8, { x: 0, y: 0, w: 8, h: 8 })];
    const message = buildExportFrameFromRegions(4, 10, 20, regions, [{ x: 0, y: 0, w: 1, h: 1 }, { x: 7, y: 7, w: 1, h: 1 }]);
    expect(message.byteLength).toBe(40 + 4 + 16 + 4);
    expect(readHeader(message)).toMatchObject({ reserved: 1, crop: { x: 0, y: 0, w: 1, h: 1 } });
    expect([...message.subarray(44)]).toEqual([7, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, ...RED]);
  });

  it("leaves a crop transparent outside the regions when the buffer held another message", () => {
    const frame = frameWith(8, 8, [
      [1, 1, RED],
      [6, 6, RED],
    ]);
    const regions = [regionOf(frame, 8, { x: 0, y: 0, w: 3, h: 3 }), regionOf(frame, 8, { x: 5, y: 5, w: 3, h: 3 })];
    const into = new ArrayBuffer(400);
    new Uint8Array(into).fill(0xee);
    const crop = { x: 1, y: 1, w: 6, h: 6 };
    const message = buildExportFrameFromRegions(1, 0, 0, regions, [crop], into);
    expect(message.buffer).toBe(into);
    expect([...message]).toEqual([...buildExportFrame(1, 0, 0, frame, 8, crop)]);
  });

  it.each<[string, FrameRegion, RegExp]>([
    ["fewer bytes than its size", { x: 0, y: 0, w: 2, h: 2, pixels: new Uint8Array(15) }, /bad region 0,0,2,2 of 15 bytes/],
    ["a fractional place", { x: 0.5, y: 0, w: 1, h: 1, pixels: new Uint8Array(4) }, /bad region/],
  ])("refuses a region with %s", (_, region, message) => {
    expect(() => buildExportFrameFromRegions(1, 0, 0, [region], [])).toThrow(message);
  });

  it.each<[string, Rect[] | undefined, Rect[]]>([
    ["no answer: the whole frame", undefined, [{ x: 0, y: 0, w: 8, h: 8 }]],
    ["nothing drawn", [], []],
    ["a fractional box, out to whole pixels", [{ x: 1.5, y: 2.2, w: 3, h: 1.1 }], [{ x: 1, y: 2, w: 4, h: 2 }]],
    ["a box given the other way round", [{ x: 5, y: 5, w: -2, h: -3 }], [{ x: 3, y: 2, w: 2, h: 3 }]],
    ["a box partly outside, clipped", [{ x: -3, y: 6, w: 5, h: 5 }], [{ x: 0, y: 6, w: 2, h: 2 }]],
    ["a box wholly outside, dropped", [{ x: 8, y: 0, w: 4, h: 4 }], []],
    ["a box that is not a number: the whole frame", [{ x: 1, y: NaN, w: 2, h: 2 }], [{ x: 0, y: 0, w: 8, h: 8 }]],
    [
      "overlapping boxes, joined when that reads no more",
      [
        { x: 0, y: 0, w: 4, h: 4 },
        { x: 2, y: 0, w: 4, h: 4 },
      ],
      [{ x: 0, y: 0, w: 6, h: 4 }],
    ],
    [
      "boxes far apart, kept apart",
      [
        { x: 0, y: 0, w: 2, h: 2 },
        { x: 6, y: 6, w: 2, h: 2 },
      ],
      [
        { x: 0, y: 0, w: 2, h: 2 },
        { x: 6, y: 6, w: 2, h: 2 },
      ],
    ],
    [
      "a box inside another, joined into it",
      [
        { x: 1, y: 1, w: 2, h: 2 },
        { x: 6, y: 6, w: 1, h: 1 },
        { x: 0, y: 0, w: 5, h: 5 },
      ],
      [
        { x: 0, y: 0, w: 5, h: 5 },
        { x: 6, y: 6, w: 1, h: 1 },
      ],
    ],
  ])("reads back %s", (_, area, rects) => {
    expect(readBackRects(area, 8, 8)).toEqual(rects);
  });

  it("reads back one box around very many", () => {
    const dots = Array.from({ length: 40 }, (_, i) => ({ x: i, y: 2 * i, w: 1, h: 1 }));
    expect(readBackRects(dots, 100, 100)).toEqual([{ x: 0, y: 0, w: 40, h: 79 }]);
  });
});

// A 2D context over a plain pixel array; the test renderers paint pixels into it directly.
class FakeContext {
  readonly pixels: Uint8ClampedArray;
  transformed = false;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.pixels = new Uint8ClampedArray(4 * width * height);
  }
  paint(x: number, y: number, rgba: number[]) {
    this.pixels.set(rgba, 4 * (y * this.width + x));
  }
  scale() {
    this.transformed = true;
  }
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number) {
    this.transformed = !(a === 1 && b === 0 && c === 0 && d === 1 && e === 0 && f === 0);
  }
  clearRect(x: number, y: number, w: number, h: number) {
    // A transformed clear would leave part of the last frame behind.
    if (this.transformed) throw new Error("transformed clear");
    for (let row = Math.max(0, y); row < Math.min(this.height, y + h); row++)
      this.pixels.fill(0, 4 * (row * this.width + Math.max(0, x)), 4 * (row * this.width + Math.min(this.width, x + w)));
  }
  readonly reads: Rect[] = [];
  getImageData(x: number, y: number, w: number, h: number) {
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > this.width || y + h > this.height) throw new Error("read outside the canvas");
    this.reads.push({ x, y, w, h });
    return { data: regionOf(this.pixels, this.width, { x, y, w, h }).pixels };
  }
}

class FakeCanvas {
  static made: FakeCanvas[] = [];
  settings: unknown;
  constructor(
    public width: number,
    public height: number,
  ) {
    FakeCanvas.made.push(this);
  }
  getContext(type: string, settings: unknown) {
    this.settings = settings;
    return type === "2d" ? new FakeContext(this.width, this.height) : null;
  }
}

function fake(target: DrawContext): FakeContext {
  return target.ctx as unknown as FakeContext;
}

const INFO: RecordingInfo = {
  id: "20240102-030405-678",
  path: "/rec/20240102-030405-678.mp4",
  posterPath: "/rec/20240102-030405-678.png",
  width: 8,
  height: 8,
  durationMs: 400,
  bytes: 1234,
  editable: false,
};

interface BackendScript {
  begin?: () => unknown;
  /** Called with the frame's index after its bytes were recorded. */
  frame?: (index: number) => unknown;
  finish?: () => unknown;
  cancel?: () => unknown;
}

// The native side of the export: handle 7, frames copied as they arrive (the client reuses its
// buffer), and one log of calls and progress in the order they happened.
function fakeBackend(script: BackendScript = {}) {
  const log: string[] = [];
  const frames: Uint8Array[] = [];
  const transport = new FakeTransport()
    .reply("video_export_begin", () => (script.begin ? script.begin() : 7))
    .reply("video_export_frame", (args) => {
      frames.push((args as Uint8Array).slice());
      log.push(`frame ${frames.length - 1}`);
      return script.frame?.(frames.length - 1) ?? null;
    })
    .reply("video_export_finish", () => {
      log.push("finish");
      return script.finish ? script.finish() : INFO;
    })
    .reply("video_export_cancel", () => {
      log.push("cancel");
      return script.cancel?.() ?? null;
    });
  setTransport(transport);
  return { transport, log, frames };
}

function options(outDuration: number, more: Partial<ExportOptions> = {}): ExportOptions {
  return {
    recordingId: "20240101-000000-000",
    effects: { events: { width: 8, height: 8 }, warp: { outDuration, toSrc: (o) => 2 * o + 5 } },
    renderOverlay: () => {},
    ...more,
  };
}

describe("exportVideo", () => {
  beforeEach(() => {
    FakeCanvas.made = [];
    vi.stubGlobal("OffscreenCanvas", FakeCanvas);
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [0, 1],
    [1000, 30],
    [100, 3],
    [60000, 1800],
    [33.34, 2],
  ])("an output of %s ms sends %s frames", async (ms, count) => {
    const backend = fakeBackend();
    await exportVideo(options(ms));
    expect(backend.frames).toHaveLength(count);
  });

  it("begins with the recording, renders each frame at its times and answers the new video", async () => {
    const backend = fakeBackend();
    const rendered: [number, number][] = [];
    const result = await exportVideo(options(130, { renderOverlay: (_, s, o) => void rendered.push([s, o]) }));

    expect(result).toEqual(INFO);
    expect(backend.transport.argsOf("video_export_begin")).toEqual([{ id: "20240101-000000-000" }]);
    expect(backend.transport.argsOf("video_export_finish")).toEqual([{ handle: 7 }]);
    expect(backend.transport.argsOf("video_export_cancel")).toEqual([]);
    const outputs = [0, 33.333333333333336, 66.66666666666667, 100];
    expect(backend.frames.map((f) => readHeader(f).outputMs)).toEqual(outputs);
    expect(backend.frames.map((f) => readHeader(f).sourceMs)).toEqual(outputs.map((o) => 2 * o + 5));
    expect(rendered).toEqual(outputs.map((o) => [2 * o + 5, o]));
    for (const frame of backend.frames) expect(readHeader(frame)).toMatchObject({ handle: 7, reserved: 0 });
  });

  it("renders on an 8 × 8 canvas made for frequent reads, with a measurer and no background", async () => {
    fakeBackend();
    const targets: DrawContext[] = [];
    await exportVideo(options(50, { renderOverlay: (target) => void targets.push(target) }));
    expect(FakeCanvas.made).toHaveLength(1);
    expect(FakeCanvas.made[0]).toMatchObject({ width: 8, height: 8, settings: { willReadFrequently: true } });
    expect(targets).toHaveLength(2);
    expect(targets[1]).toBe(targets[0]);
    expect(targets[0]!.bgPixels).toBeNull();
    expect(typeof targets[0]!.measure).toBe("function");
  });

  it("uses a detached canvas where OffscreenCanvas is missing", async () => {
    vi.stubGlobal("OffscreenCanvas", undefined);
    const made: Record<string, unknown>[] = [];
    vi.stubGlobal("document", {
      createElement: (tag: string) => {
        const element: Record<string, unknown> = { tag, width: 300, height: 150 };
        element.getContext = (type: string, settings: unknown) => {
          element.settings = settings;
          return new FakeContext(element.width as number, element.height as number);
        };
        made.push(element);
        return element;
      },
    });
    const backend = fakeBackend();
    await exportVideo(options(0, { renderOverlay: (target) => fake(target).paint(7, 7, RED) }));
    expect(made).toMatchObject([{ tag: "canvas", width: 8, height: 8, settings: { willReadFrequently: true } }]);
    expect(readHeader(backend.frames[0]!).crop).toEqual({ x: 7, y: 7, w: 1, h: 1 });
  });

  it("sends the drawn pixel as the 44-byte message and a clean frame as its 40-byte header", async () => {
    const backend = fakeBackend({});
    // Frame 0 draws one pixel and leaves a transform behind; frame 1 draws nothing.
    const renderOverlay: OverlayRenderer = (target, _, o) => {
      if (o > 0) return;
      fake(target).paint(3, 5, RED);
      fake(target).scale();
    };
    await exportVideo(options(40, { renderOverlay, effects: { events: { width: 8, height: 8 }, warp: { outDuration: 40, toSrc: () => 100 } } }));

    expect(backend.frames).toHaveLength(2);
    const [drawn, clean] = backend.frames as [Uint8Array, Uint8Array];
    expect([...drawn.subarray(24)]).toEqual(EXAMPLE.slice(24));
    expect(drawn.byteLength).toBe(44);
    expect(clean.byteLength).toBe(40);
    expect(readHeader(clean)).toEqual({ handle: 7, reserved: 0, sourceMs: 100, outputMs: OUTPUT_FRAME_MS, crop: { x: 0, y: 0, w: 0, h: 0 } });
  });

  it("clears where the frame before drew, so nothing of it is sent again", async () => {
    const backend = fakeBackend();
    // Frame 0 draws two pixels and answers a box around each; frames 1 and 2 draw nothing.
    const renderOverlay: OverlayRenderer = (target, _, o) => {
      if (o > 0) return o > 40 ? undefined : [];
      fake(target).paint(1, 1, RED);
      fake(target).paint(6, 5, RED);
      return [
        { x: 0, y: 0, w: 3, h: 3 },
        { x: 5, y: 4, w: 3, h: 3 },
      ];
    };
    await exportVideo(options(90, { renderOverlay }));
    expect(backend.frames.map((f) => f.byteLength)).toEqual([40 + 4 + 16 + 4, 40, 40]);
  });

  it("reports progress on every fifth frame after its answer, then 1 before the finish", async () => {
    const backend = fakeBackend();
    // 390 ms is 11.7 frame lengths: 12 frames.
    await exportVideo(options(390, { onProgress: (p) => void backend.log.push(`progress ${p}`) }));
    const progress = backend.log.filter((line) => line.startsWith("progress"));
    expect(progress).toEqual(["progress 0", `progress ${5 / 12}`, `progress ${10 / 12}`, "progress 1"]);
    // Each after its frame was sent; the last after every frame, right before the finish.
    for (const [frame, line] of [[0, "progress 0"], [5, `progress ${5 / 12}`], [10, `progress ${10 / 12}`]] as const)
      expect(backend.log.indexOf(line)).toBeGreaterThan(backend.log.indexOf(`frame ${frame}`));
    expect(backend.log.indexOf("progress 1")).toBeGreaterThan(backend.log.indexOf("frame 11"));
    expect(backend.log.slice(-2)).toEqual(["progress 1", "finish"]);
  });

  it("keeps a few frames on their way, sending the next only once the oldest is answered", async () => {
    const answers: (() => void)[] = [];
    const backend = fakeBackend({ frame: () => new Promise<null>((resolve) => answers.push(() => resolve(null))) });
    let drawn = 0;
    // 400 ms: 12 frames.
    const done = exportVideo(options(400, { renderOverlay: () => void drawn++ }));
    await vi.waitFor(() => expect(backend.frames).toHaveLength(MAX_FRAMES_IN_FLIGHT));
    await vi.waitFor(() => expect(drawn).toBe(MAX_FRAMES_IN_FLIGHT + 1));
    await new Promise((resolve) => setTimeout(resolve, 10));
    // One frame drawn ahead at most, waiting for room.
    expect(drawn).toBe(MAX_FRAMES_IN_FLIGHT + 1);
    expect(backend.frames).toHaveLength(MAX_FRAMES_IN_FLIGHT);
    answers.shift()!();
    await vi.waitFor(() => expect(backend.frames).toHaveLength(MAX_FRAMES_IN_FLIGHT + 1));
    await vi.waitFor(() => expect(drawn).toBe(MAX_FRAMES_IN_FLIGHT + 2));
    // Answered one after another, the rest go out; the finish waits for the last answer.
    while (backend.frames.length < 12 || answers.length > 1) {
      await vi.waitFor(() => expect(answers.length).toBeGreaterThan(0));
      answers.shift()!();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(backend.transport.argsOf("video_export_finish")).toEqual([]);
    answers.shift()!();
    await done;
    expect(drawn).toBe(12);
    expect(backend.frames).toHaveLength(12);
  });

  it("reads back only where the renderer drew, and sends what a whole-frame read sends", async () => {
    // A pixel in each corner, the renderer answering a box around each; then the same without an answer.
    const paintCorners = (target: DrawContext) => {
      fake(target).paint(0, 1, RED);
      fake(target).paint(7, 6, [0, 0, 255, 40]);
    };
    const answered = fakeBackend();
    let reads: Rect[] = [];
    await exportVideo(
      options(40, {
        renderOverlay: (target) => {
          paintCorners(target);
          reads = fake(target).reads;
          return [
            { x: -1.5, y: 0.5, w: 3, h: 2 },
            { x: 6, y: 5, w: 4, h: 4 },
          ];
        },
      }),
    );
    // Two frames, two boxes each, clipped to the canvas and out to whole pixels.
    const boxes = [
      { x: 0, y: 0, w: 2, h: 3 },
      { x: 6, y: 5, w: 2, h: 3 },
    ];
    expect(reads).toEqual([...boxes, ...boxes]);
    const whole = fakeBackend();
    await exportVideo(options(40, { renderOverlay: paintCorners }));
    const frames = (sent: Uint8Array[]) => sent.map((f) => [...decodeMessage(f, 8, 8).frame]);
    expect(frames(answered.frames)).toEqual(frames(whole.frames));
    // The whole frame's read sends one crop around both; the boxes, a crop for each.
    expect(decodeMessage(whole.frames[0]!, 8, 8).crops).toEqual([{ x: 0, y: 1, w: 8, h: 6 }]);
    expect(decodeMessage(answered.frames[0]!, 8, 8).crops).toEqual([
      { x: 0, y: 1, w: 1, h: 1 },
      { x: 7, y: 6, w: 1, h: 1 },
    ]);
  });

  it("sends a renderer that drew nothing as a header, reading nothing back", async () => {
    const backend = fakeBackend();
    let reads: Rect[] | null = null;
    await exportVideo(options(0, { renderOverlay: (target) => ((reads = fake(target).reads), []) }));
    expect(reads).toEqual([]);
    expect(backend.frames.map((f) => f.byteLength)).toEqual([40]);
  });

  it("cancels only once the frame in flight is answered when the next frame fails to draw", async () => {
    let answer = () => {};
    const backend = fakeBackend({ frame: () => new Promise<null>((resolve) => (answer = () => resolve(null))) });
    const done = exportVideo(
      options(40, {
        renderOverlay: (_, __, o) => {
          if (o > 0) throw new TypeError("no shape");
        },
      }),
    );
    const outcome = done.catch((error: unknown) => error);
    await vi.waitFor(() => expect(backend.frames).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(backend.log).toEqual(["frame 0"]);
    answer();
    expect(await outcome).toEqual(new TypeError("no shape"));
    expect(backend.log).toEqual(["frame 0", "cancel"]);
  });

  it("sends no drawn frame after an abort that came while it was drawn", async () => {
    const controller = new AbortController();
    const backend = fakeBackend();
    const done = exportVideo(
      options(1000, {
        signal: controller.signal,
        renderOverlay: (_, __, o) => void (o > 0 && controller.abort()),
      }),
    );
    await expect(done).rejects.toMatchObject({ name: "AbortError", message: "Export cancelled" });
    expect(backend.log).toEqual(["frame 0", "cancel"]);
  });

  it("cancels after an abort between frames, sending no further frame", async () => {
    const controller = new AbortController();
    // The abort arrives while frame 2 is in flight: that frame completes, frame 3 is never drawn.
    const backend = fakeBackend({ frame: (i) => void (i === 2 && controller.abort()) });
    let drawn = 0;
    const done = exportVideo(options(1000, { signal: controller.signal, renderOverlay: () => void drawn++ }));

    await expect(done).rejects.toMatchObject({ name: "AbortError", message: "Export cancelled" });
    await expect(done).rejects.toBeInstanceOf(Error);
    expect(drawn).toBe(3);
    expect(backend.log).toEqual(["frame 0", "frame 1", "frame 2", "cancel"]);
    expect(backend.transport.argsOf("video_export_cancel")).toEqual([{ handle: 7 }]);
  });

  it.each<[string, BackendScript, Partial<ExportOptions>, unknown, string[]]>([
    [
      "a frame error",
      { frame: (i) => (i === 1 ? Promise.reject("the export stopped") : null) },
      {},
      "the export stopped",
      ["frame 0", "frame 1", "cancel"],
    ],
    [
      // Frame 1 was on its way before frame 0's answer came; frame 0's error is the one told.
      "a frame error whose cancel fails too",
      { frame: (i) => Promise.reject(`bad frame ${i}`), cancel: () => Promise.reject("cancel broke") },
      {},
      "bad frame 0",
      ["frame 0", "frame 1", "cancel"],
    ],
    [
      "a finish error",
      { finish: () => Promise.reject("the export stopped") },
      {},
      "the export stopped",
      ["frame 0", "frame 1", "finish", "cancel"],
    ],
    [
      "a renderer that throws",
      {},
      {
        renderOverlay: (_, __, o) => {
          if (o > 0) throw new TypeError("no shape");
        },
      },
      new TypeError("no shape"),
      ["frame 0", "cancel"],
    ],
    [
      // Drawn while frame 0 was in flight, but frame 0's failure came first in the export.
      "a frame error followed by a renderer that throws",
      { frame: () => Promise.reject("the export stopped") },
      {
        renderOverlay: (_, __, o) => {
          if (o > 0) throw new TypeError("no shape");
        },
      },
      "the export stopped",
      ["frame 0", "cancel"],
    ],
    ["a handle that does not fit the header", { begin: () => -3 }, {}, new RangeError("export frame: bad handle -3"), ["cancel"]],
  ])("ends the job with one cancel after %s", async (_, script, more, error, log) => {
    const backend = fakeBackend(script);
    await expect(exportVideo(options(40, more))).rejects.toEqual(error);
    expect(backend.log).toEqual(log);
    expect(backend.transport.argsOf("video_export_cancel")).toHaveLength(1);
  });

  it("rejects a failed begin at once, sending nothing more", async () => {
    const backend = fakeBackend({ begin: () => Promise.reject("This recording can't be edited: it has no editable master.") });
    await expect(exportVideo(options(1000))).rejects.toBe("This recording can't be edited: it has no editable master.");
    expect(backend.transport.calls.map((c) => c.cmd)).toEqual(["video_export_begin"]);
  });

  it.each([
    ["a recording without pixels", { events: { width: 0, height: 8 }, warp: { outDuration: 100, toSrc: (o: number) => o } }, /bad recording size 0×8/],
    ["an output duration that is not a number", { events: { width: 8, height: 8 }, warp: { outDuration: NaN, toSrc: (o: number) => o } }, /bad output duration NaN/],
  ])("refuses %s before beginning a job", async (_, effects, message) => {
    const backend = fakeBackend();
    await expect(exportVideo(options(0, { effects }))).rejects.toThrow(message);
    expect(backend.transport.calls).toEqual([]);
  });
});
