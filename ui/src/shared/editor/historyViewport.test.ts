import { describe, expect, it } from "vitest";
import { HISTORY_LAYOUT, type HistoryLayoutNode } from "./historyLayout";
import { anchoredScroll, clampHistoryZoom, currentTile, fitZoom, keyZoom, scrollShowing, wheelZoom } from "./historyViewport";

const tileAt = (col: number, depth: number, id = "n"): HistoryLayoutNode => ({ id, col, depth, parentId: null, hiddenCount: 0 });

describe("zoom", () => {
  it.each([
    [0.1, 0.25],
    [1.3, 1.3],
    [7, 2],
  ])("clamps %d to %d", (z, clamped) => {
    expect(clampHistoryZoom(z)).toBe(clamped);
  });

  it.each([
    ["in about the viewport's middle", { left: 0, top: 0 }, { x: 150, y: 100 }, 1, 2],
    ["out about a point of a scrolled map", { left: 400, top: 120 }, { x: 30, y: 60 }, 2, 0.5],
  ])("keeps the map point under the anchor when zooming %s", (_case, scroll, anchor, from, to) => {
    const next = anchoredScroll(scroll, anchor, from, to);
    expect((next.left + anchor.x) / to).toBeCloseTo((scroll.left + anchor.x) / from, 9);
    expect((next.top + anchor.y) / to).toBeCloseTo((scroll.top + anchor.y) / from, 9);
  });

  it("fits the map's longer side within an 8 px margin on each side", () => {
    expect(fitZoom({ width: 316, height: 216 }, { w: 600, h: 100 })).toBe(0.5);
    expect(fitZoom({ width: 316, height: 216 }, { w: 100, h: 800 })).toBe(0.25);
  });

  it.each([
    ["pixels", 0, 100, Math.exp(-0.2)],
    ["lines of 16 px", 1, 5, Math.exp(-0.16)],
    ["pages of the viewport's height", 2, 1, Math.exp(-0.8)],
    ["pixels upward, zooming in", 0, -100, Math.exp(0.2)],
  ])("turns a wheel in %s into a zoom factor", (_case, mode, delta, factor) => {
    expect(wheelZoom(2, delta, mode, 400)).toBeCloseTo(2 * factor, 12);
  });

  it.each([
    ["+", 1.1],
    ["=", 1.1],
    ["-", 0.9],
    ["0", 1],
    ["a", null],
    ["ArrowUp", null],
  ])("takes the key %s to %s", (key, zoom) => {
    const z = keyZoom(key, 1);
    if (zoom === null) expect(z).toBeNull();
    else expect(z).toBeCloseTo(zoom, 12);
  });
});

describe("keeping the current state in view", () => {
  it("follows the current state's path up to the nearest state with a tile", () => {
    const tiles = new Map([["b", tileAt(0, 1, "b")], ["root", tileAt(0, 0, "root")]]);
    expect(currentTile(["c", "b", "root"], tiles)?.id).toBe("b");
    expect(currentTile(["x"], tiles)).toBeUndefined();
  });

  const { COL_W, ROW_H, PAD, TW, TH } = HISTORY_LAYOUT;
  const view = { left: 0, top: 0, width: 300, height: 200 };
  it.each([
    ["a tile in view stays", tileAt(0, 0), 1, view, { left: 0, top: 0 }],
    ["a tile right of the view scrolls just far enough, with its margin", tileAt(3, 0), 1, view, { left: PAD + 3 * COL_W + TW + 8 - 300, top: 0 }],
    ["a tile left of the view scrolls to its margin", tileAt(1, 0), 1, { ...view, left: 500 }, { left: PAD + COL_W - 8, top: 0 }],
    ["a tile below the view leaves room for its label", tileAt(0, 3), 1, view, { left: 0, top: PAD + 3 * ROW_H + TH + 24 - 200 }],
    ["a tile above the view scrolls up to its margin", tileAt(0, 1), 1, { ...view, top: 900 }, { left: 0, top: PAD + ROW_H - 8 }],
    ["the zoom scales where the tile is", tileAt(5, 5), 0.5, view, { left: (PAD + 5 * COL_W + TW + 8) * 0.5 - 300, top: (PAD + 5 * ROW_H + TH + 24) * 0.5 - 200 }],
    ["a tile in view at this zoom stays", tileAt(3, 3), 0.5, view, { left: 0, top: 0 }],
  ])("%s", (_case, node, zoom, box, scroll) => {
    expect(scrollShowing(node, zoom, box)).toEqual(scroll);
  });
});
