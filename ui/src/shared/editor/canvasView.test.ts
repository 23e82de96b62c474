import { describe, expect, it } from "vitest";
import { deviceTransform, requestedView, wheelZoom } from "./canvasView";

describe("requestedView", () => {
  it.each([
    // One screen pixel per CSS pixel: the zoom is the screen's.
    { name: "large picture, fitted", req: "fit", area: [1200, 800], image: [4000, 3000], dpr: 1, zoom: 688 / 3000, pan: [(1200 - 4000 * (688 / 3000)) / 2, 24] },
    { name: "small picture, not enlarged", req: "fit", area: [1200, 800], image: [200, 100], dpr: 1, zoom: 1, pan: [500, 318] },
    { name: "very wide picture, stopped at the least zoom", req: "fit", area: [1200, 800], image: [100000, 10], dpr: 1, zoom: 0.05, pan: [(1200 - 5000) / 2, (736 - 0.5) / 2] },
    { name: "100 of a larger picture", req: "100", area: [1200, 800], image: [4000, 3000], dpr: 1, zoom: 1, pan: [-1400, -1132] },
    // Two screen pixels per CSS pixel: 100 % is half a CSS pixel per image pixel.
    { name: "fit at scale 2 shows the picture at its own pixels", req: "fit", area: [248, 265], image: [400, 250], dpr: 2, zoom: 0.5, pan: [24, 38] },
    { name: "fit at scale 2 of a picture that needs shrinking", req: "fit", area: [1200, 800], image: [4000, 3000], dpr: 2, zoom: 688 / 3000, pan: [(1200 - 4000 * (688 / 3000)) / 2, 24] },
    { name: "100 at scale 2", req: "100", area: [1200, 800], image: [4000, 3000], dpr: 2, zoom: 0.5, pan: [-400, -382] },
    { name: "fit at scale 2 of a picture smaller than the area", req: "fit", area: [1200, 800], image: [1000, 600], dpr: 2, zoom: 0.5, pan: [350, 218] },
    // Centred on whole screen pixels, half a screen pixel off the middle at most.
    { name: "an odd room at 100 %", req: "100", area: [1201, 800], image: [200, 100], dpr: 1, zoom: 1, pan: [501, 318] },
    { name: "an odd room at scale 2", req: "fit", area: [1200, 800], image: [401, 251], dpr: 2, zoom: 0.5, pan: [500, 305.5] },
    { name: "no ratio counts as 1", req: "fit", area: [1200, 800], image: [200, 100], dpr: 0, zoom: 1, pan: [500, 318] },
  ] as const)("$name", ({ req, area, image, dpr, zoom, pan }) => {
    const view = requestedView(req, area[0], area[1], image[0], image[1], dpr);
    expect(view.zoom).toBeCloseTo(zoom, 12);
    expect(view.pan.x).toBeCloseTo(pan[0], 9);
    expect(view.pan.y).toBeCloseTo(pan[1], 9);
  });
});

describe("wheelZoom", () => {
  it.each([
    { from: 1, step: 1, dpr: 1, to: 1.1 },
    { from: 1, step: -1, dpr: 1, to: 1 / 1.1 },
    { from: 8, step: 1, dpr: 1, to: 8 },
    { from: 0.05, step: -1, dpr: 1, to: 0.05 },
    // The bounds are screen pixels per image pixel.
    { from: 4, step: 1, dpr: 2, to: 4 },
    { from: 0.025, step: -1, dpr: 2, to: 0.025 },
    { from: 0.5, step: 1, dpr: 2, to: 0.55 },
  ])("from $from by $step at ratio $dpr gives $to", ({ from, step, dpr, to }) => {
    expect(wheelZoom(from, step, dpr)).toBeCloseTo(to, 12);
  });

  it("comes back to exactly 100 % after steps in and out", () => {
    for (const dpr of [1, 2]) {
      let zoom = 1 / dpr;
      for (let i = 0; i < 7; i++) zoom = wheelZoom(zoom, 1, dpr);
      for (let i = 0; i < 7; i++) zoom = wheelZoom(zoom, -1, dpr);
      expect(zoom * dpr).toBe(1);
      expect(deviceTransform({ zoom, pan: { x: 10.3, y: 0 } }, dpr).smooth).toBe(false);
    }
  });
});

describe("deviceTransform", () => {
  it.each([
    { name: "100 % at scale 1", zoom: 1, pan: [10.4, 20.6], dpr: 1, out: [1, 10, 21, false] },
    { name: "100 % at scale 2 lands on whole screen pixels", zoom: 0.5, pan: [10.3, 20.2], dpr: 2, out: [1, 21, 40, false] },
    { name: "200 % at scale 2", zoom: 1, pan: [0.25, 3], dpr: 2, out: [2, 1, 6, false] },
    { name: "a shrunk picture is smoothed and keeps its place", zoom: 0.3, pan: [10.3, 20.2], dpr: 2, out: [0.6, 20.6, 40.4, true] },
    { name: "a zoom between whole ones keeps its place", zoom: 1.1, pan: [10.3, 0], dpr: 1, out: [1.1, 10.3, 0, false] },
  ] as const)("$name", ({ zoom, pan, dpr, out }) => {
    const t = deviceTransform({ zoom, pan: { x: pan[0], y: pan[1] } }, dpr);
    expect(t.scale).toBeCloseTo(out[0], 12);
    expect(t.x).toBeCloseTo(out[1], 9);
    expect(t.y).toBeCloseTo(out[2], 9);
    expect(t.smooth).toBe(out[3]);
  });
});
