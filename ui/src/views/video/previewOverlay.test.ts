// Where the native picture goes, and the overlay message laid over it: a fake 2D context keeps
// painted pixels in a map, so even the largest picture needs no full frame in memory.
import { describe, expect, it } from "vitest";
import type { Context2D } from "../../shared/editor/shapeRenderer";
import { decodeMessage } from "../../shared/testing/exportMessage";
import type { PreviewPlace, Rect } from "../../shared/types";
import { buildPreviewOverlay, previewPlaceFor } from "./previewOverlay";

const HOST = { left: 100, top: 50, width: 800, height: 600 };

describe("previewPlaceFor", () => {
  it.each<[string, number, { x: number; y: number }, number, number, number, PreviewPlace]>([
    ["a fitted video", 0.5, { x: 80.4, y: 60.6 }, 1280, 720, 1, { x: 180, y: 111, width: 640, height: 360 }],
    ["a fitted video on a 2× screen", 0.5, { x: 80.4, y: 60.6 }, 1280, 720, 2, { x: 180, y: 111, width: 1280, height: 720 }],
    ["a fractional size on a 1.5× screen", 0.3333, { x: 0, y: 0 }, 1000, 600, 1.5, { x: 100, y: 50, width: 500, height: 300 }],
    ["a video filling the host", 1, { x: 0, y: 0 }, 800, 600, 1, { x: 100, y: 50, width: 800, height: 600 }],
    ["a video within half a pixel of the edges", 1, { x: -0.5, y: 0.5 }, 800, 600, 1, { x: 100, y: 51, width: 800, height: 600 }],
    ["the smallest picture", 0.5, { x: 10, y: 10 }, 3, 3, 1, { x: 110, y: 60, width: 2, height: 2 }],
  ])("places %s", (_, zoom, pan, width, height, dpr, place) => {
    expect(previewPlaceFor(HOST, zoom, pan, width, height, dpr)).toEqual(place);
  });

  it.each<[string, number, { x: number; y: number }, number, number, number]>([
    ["zoomed past the host's width", 1, { x: 0, y: 0 }, 1280, 720, 1],
    ["zoomed past the host's height", 1, { x: 0, y: 0 }, 600, 601, 1],
    ["panned off the left", 0.5, { x: -0.6, y: 0 }, 1280, 720, 1],
    ["panned off the top", 0.5, { x: 0, y: -1 }, 1280, 720, 1],
    ["panned off the right", 0.5, { x: 160.6, y: 0 }, 1280, 720, 1],
    ["zoom NaN", NaN, { x: 0, y: 0 }, 1280, 720, 1],
    ["zoom Infinity", Infinity, { x: 0, y: 0 }, 1280, 720, 1],
    ["zoom 0", 0, { x: 0, y: 0 }, 1280, 720, 1],
    ["zoom negative", -0.5, { x: 500, y: 400 }, 1280, 720, 1],
    ["pan NaN", 0.5, { x: NaN, y: 0 }, 1280, 720, 1],
    ["dpr NaN", 0.5, { x: 0, y: 0 }, 1280, 720, NaN],
    ["dpr 0", 0.5, { x: 0, y: 0 }, 1280, 720, 0],
    ["tiny", 0.4, { x: 10, y: 10 }, 3, 3, 1],
    ["one pixel high", 1, { x: 0, y: 0 }, 100, 1, 1],
  ])("gives no place when %s", (_, zoom, pan, width, height, dpr) => {
    expect(previewPlaceFor(HOST, zoom, pan, width, height, dpr)).toBeNull();
  });

  it("gives no place to a picture wider than the overlay's handle can name", () => {
    const wide = { ...HOST, width: 50_000 };
    expect(previewPlaceFor(wide, 1, { x: 0, y: 0 }, 32_767, 100, 2)).toEqual({ x: 100, y: 50, width: 65_534, height: 200 });
    expect(previewPlaceFor(wide, 1, { x: 0, y: 0 }, 32_768, 100, 2)).toBeNull();
  });
});

type Call = { op: "setTransform" | "clearRect" | "getImageData" | "render"; args: number[]; transform: number[] };

// A 2D context that ignores its transform for drawing (tests paint device pixels directly) but
// records it with every call.
class FakeContext {
  readonly calls: Call[] = [];
  #transform = [1, 0, 0, 1, 0, 0];
  readonly #pixels = new Map<string, number[]>();
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
  paint(x: number, y: number, rgba: number[]): void {
    this.#pixels.set(`${x},${y}`, rgba);
  }
  note(op: Call["op"], args: number[] = []): void {
    this.calls.push({ op, args, transform: [...this.#transform] });
  }
  setTransform(...m: number[]): void {
    this.#transform = m;
    this.note("setTransform", m);
  }
  clearRect(x: number, y: number, w: number, h: number): void {
    this.note("clearRect", [x, y, w, h]);
    for (const key of [...this.#pixels.keys()]) {
      const [px, py] = key.split(",").map(Number) as [number, number];
      if (px >= x && px < x + w && py >= y && py < y + h) this.#pixels.delete(key);
    }
  }
  getImageData(x: number, y: number, w: number, h: number): { data: Uint8ClampedArray } {
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > this.width || y + h > this.height) throw new Error("read outside the canvas");
    this.note("getImageData", [x, y, w, h]);
    const data = new Uint8ClampedArray(4 * w * h);
    for (const [key, rgba] of this.#pixels) {
      const [px, py] = key.split(",").map(Number) as [number, number];
      if (px >= x && px < x + w && py >= y && py < y + h) data.set(rgba, 4 * ((py - y) * w + px - x));
    }
    return { data };
  }
  get ctx(): Context2D {
    return this as unknown as Context2D;
  }
  ops(op: Call["op"]): Call[] {
    return this.calls.filter((c) => c.op === op);
  }
}

function header(bytes: Uint8Array) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    handle: view.getUint32(0, true),
    furtherCrops: view.getUint32(4, true),
    sourceMs: view.getFloat64(8, true),
    outputMs: view.getFloat64(16, true),
    crop: { x: view.getUint32(24, true), y: view.getUint32(28, true), w: view.getUint32(32, true), h: view.getUint32(36, true) },
  };
}

const place = (width: number, height: number): PreviewPlace => ({ x: 33, y: 44, width, height });
const RED = [255, 0, 0, 255];

describe("buildPreviewOverlay", () => {
  it.each([
    [320, 180],
    [1, 65535],
    [65535, 1],
    [65535, 65535],
  ])("names a %s × %s picture by its size in the header", (width, height) => {
    const fake = new FakeContext(width, height);
    const { message } = buildPreviewOverlay(fake.ctx, place(width, height), 1, [], () => [], 1234.5, 987.25);
    expect(header(message)).toEqual({
      handle: width * 65536 + height,
      furtherCrops: 0,
      sourceMs: 1234.5,
      outputMs: 987.25,
      crop: { x: 0, y: 0, w: 0, h: 0 },
    });
  });

  it("renders under the scale and reads back its scaled rectangles, out to whole pixels, inside the picture", () => {
    const fake = new FakeContext(64, 48);
    const { message, drawn } = buildPreviewOverlay(
      fake.ctx,
      place(64, 48),
      2,
      [],
      () => {
        fake.note("render");
        fake.paint(3, 5, RED);
        fake.paint(63, 47, RED);
        return [
          { x: 1.25, y: 2, w: 1, h: 1 },
          { x: 30, y: 22, w: 10, h: 10 },
        ];
      },
      0,
      0,
    );

    expect(fake.ops("render")[0]!.transform).toEqual([2, 0, 0, 2, 0, 0]);
    const reads = fake.ops("getImageData");
    expect(reads.map((c) => c.args)).toEqual([
      [2, 4, 3, 2],
      [60, 44, 4, 4],
    ]);
    for (const read of reads) expect(read.transform).toEqual([1, 0, 0, 1, 0, 0]);
    expect(drawn).toEqual<Rect[]>([
      { x: 2, y: 4, w: 3, h: 2 },
      { x: 60, y: 44, w: 4, h: 4 },
    ]);
    const { crops, frame } = decodeMessage(message, 64, 48);
    expect(crops).toEqual([
      { x: 3, y: 5, w: 1, h: 1 },
      { x: 63, y: 47, w: 1, h: 1 },
    ]);
    expect([...frame.subarray(4 * (5 * 64 + 3), 4 * (5 * 64 + 4))]).toEqual(RED);
  });

  it("clears where the last call read back, untransformed, before rendering", () => {
    const fake = new FakeContext(40, 40);
    const first = buildPreviewOverlay(
      fake.ctx,
      place(40, 40),
      4,
      [],
      () => {
        fake.paint(8, 8, RED);
        return [{ x: 2, y: 2, w: 1, h: 1 }];
      },
      0,
      0,
    );
    expect(first.drawn).toEqual([{ x: 8, y: 8, w: 4, h: 4 }]);
    fake.calls.length = 0;

    const second = buildPreviewOverlay(
      fake.ctx,
      place(40, 40),
      4,
      [...first.drawn, { x: 20, y: 20, w: 2, h: 2 }],
      () => {
        fake.note("render");
        fake.paint(1, 1, RED);
        return [{ x: 0, y: 0, w: 1, h: 1 }, { x: 2, y: 2, w: 1, h: 1 }];
      },
      0,
      0,
    );

    const order = fake.calls.map((c) => c.op);
    expect(order.indexOf("render")).toBeGreaterThan(order.lastIndexOf("clearRect"));
    expect(fake.ops("clearRect").map((c) => [c.args, c.transform])).toEqual([
      [[8, 8, 4, 4], [1, 0, 0, 1, 0, 0]],
      [[20, 20, 2, 2], [1, 0, 0, 1, 0, 0]],
    ]);
    // The first call's pixel is gone although its area is read back again.
    expect(decodeMessage(second.message, 40, 40).crops).toEqual([{ x: 1, y: 1, w: 1, h: 1 }]);
  });

  it.each<[string, Rect[]]>([
    ["an empty area", []],
    ["an area with nothing painted in it", [{ x: 1, y: 1, w: 4, h: 4 }]],
    ["an area wholly outside the picture", [{ x: -10, y: 2, w: 5, h: 5 }]],
  ])("sends an empty crop for %s", (_, area) => {
    const fake = new FakeContext(16, 16);
    fake.paint(0, 15, RED);
    const { message } = buildPreviewOverlay(fake.ctx, place(16, 16), 1, [], () => area, 5, 6);
    expect(message.byteLength).toBe(40);
    expect(header(message)).toMatchObject({ furtherCrops: 0, crop: { x: 0, y: 0, w: 0, h: 0 } });
  });
});
