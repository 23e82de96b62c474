import { describe, expect, it } from "vitest";
import { effectivePanelWidth, panelWidthLimits, widthForKey } from "./historyPanelWidth";

describe("the panel's width", () => {
  it.each([
    ["a wide area leaves the canvas 320 px", 1280, 100, { smallest: 260, largest: 960, automatic: 118 }],
    ["a narrow one leaves it half", 400, 100, { smallest: 200, largest: 200, automatic: 118 }],
    ["an unmeasured one leaves nothing", 0, 100, { smallest: 0, largest: 0, automatic: 118 }],
    ["a wide map is shown up to 520 px", 1280, 900, { smallest: 260, largest: 960, automatic: 520 }],
  ])("%s", (_case, available, mapWidth, limits) => {
    expect(panelWidthLimits(available, mapWidth)).toEqual(limits);
  });

  it("is the user's within the limits, else the automatic one within them", () => {
    const limits = panelWidthLimits(1280, 400);
    expect([effectivePanelWidth(300, limits), effectivePanelWidth(2000, limits), effectivePanelWidth(null, limits)]).toEqual([300, 960, 418]);
    expect(effectivePanelWidth(null, panelWidthLimits(1280, 100))).toBe(260);
  });

  const limits = panelWidthLimits(1280, 100);
  it.each([
    ["ArrowLeft", false, 316],
    ["ArrowLeft", true, 348],
    ["ArrowRight", false, 284],
    ["ArrowRight", true, 260],
    ["Home", false, 260],
    ["End", false, 960],
    ["Enter", false, null],
    ["ArrowUp", false, undefined],
    [" ", false, undefined],
  ])("takes %s (Shift %s) on the handle from 300 px to %s", (key, shift, width) => {
    expect(widthForKey(key, shift, 300, limits)).toBe(width);
  });
});
