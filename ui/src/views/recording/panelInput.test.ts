import { describe, expect, it } from "vitest";
import { panelKeyAction, pastDragThreshold, primaryHeld } from "./panelInput";

describe("pastDragThreshold", () => {
  const start = { x: 100, y: 50 };
  it.each([
    [100, 50, false],
    [103, 53, false],
    [97, 47, false],
    [103.9, 46.1, false],
    [104, 50, true],
    [96, 50, true],
    [100, 54, true],
    [100, 46, true],
    [101, 60, true],
  ])("to (%d, %d): %s", (x, y, past) => {
    expect(pastDragThreshold(start, { x, y })).toBe(past);
  });
});

describe("primaryHeld", () => {
  it.each([
    [0, false],
    [1, true],
    [2, false],
    [3, true],
    [4, false],
    [5, true],
  ])("buttons %d: %s", (buttons, held) => {
    expect(primaryHeld(buttons)).toBe(held);
  });
});

describe("panelKeyAction", () => {
  it.each([
    ["Escape", false, "close"],
    ["Escape", true, "close"],
    ["Enter", false, "copy"],
    ["Enter", true, "copy"],
    ["c", true, "copy"],
    ["C", true, "copy"],
    ["c", false, null],
    ["C", false, null],
    ["v", true, null],
    ["Control", true, null],
    [" ", false, null],
    ["Tab", false, null],
  ] as const)("%j with ctrl %s: %s", (key, ctrlKey, action) => {
    expect(panelKeyAction({ key, ctrlKey })).toBe(action);
  });
});
