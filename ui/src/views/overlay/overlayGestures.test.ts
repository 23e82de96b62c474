import { describe, expect, it } from "vitest";
import type { OverlayInfo, Rect } from "../../shared/types";
import { hintText, keyAction, loupeCentre, releaseCandidate, sizeLabelAt, toDesktopPoint } from "./overlayGestures";

const r = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
const virtualRect = r(0, 0, 500, 200);
const monitor = r(200, 0, 300, 200);

function info(x: number, y: number, scale: number | null): OverlayInfo {
  return { session: 1, index: 0, count: 1, x, y, width: 100, height: 100, scale, mode: "copy", virtualRect };
}

describe("toDesktopPoint", () => {
  it.each([
    [info(1920, 0, 2), 10.25, 5, { x: 1941, y: 10 }],
    [info(-1920, -1080, 2), 0.25, 0.75, { x: -1919, y: -1078 }],
    [info(0, 0, 1.5), 1, 3, { x: 2, y: 5 }],
    [info(10, 20, null), 4, 5, { x: 14, y: 25 }],
    [info(10, 20, 0), 4, 5, { x: 14, y: 25 }],
  ])("maps the page point with the monitor's origin and scale", (i, cx, cy, point) => {
    expect(toDesktopPoint(i, cx, cy)).toEqual(point);
  });
});

describe("releaseCandidate", () => {
  const window = r(-50, 20, 100, 50);
  it.each([
    ["a click over a window takes its part inside the desktop", { x: 13, y: 13 }, window, r(0, 20, 50, 50)],
    ["a click over no window takes nothing", { x: 13, y: 13 }, null, null],
    ["a drag of 4 px takes the dragged rectangle, not the window", { x: 14, y: 10 }, window, r(10, 10, 4, 0)],
    ["a drag beyond the desktop is clipped", { x: 600, y: -40 }, null, r(10, 0, 490, 10)],
  ])("%s", (_, end, hovered, expected) => {
    expect(releaseCandidate({ x: 10, y: 10 }, end, hovered, virtualRect)).toEqual(expected);
  });
});

describe("keys", () => {
  const key = (name: string, mods: { shift?: boolean; ctrl?: boolean } = {}) => ({
    key: name,
    shiftKey: mods.shift ?? false,
    ctrlKey: mods.ctrl ?? false,
  });
  const selected = (k: ReturnType<typeof key>, selection: Rect | null) =>
    keyAction(k, selection, monitor, virtualRect);

  it("Shift+ArrowRight moves by 10 and stops at the right edge of the desktop", () => {
    let sel = r(455, 50, 20, 20);
    const seen: number[] = [];
    for (let i = 0; i < 3; i++) {
      const action = selected(key("ArrowRight", { shift: true }), sel);
      if (action.kind !== "select") throw new Error(`unexpected ${action.kind}`);
      sel = action.rect;
      seen.push(sel.x);
    }
    expect(seen).toEqual([465, 475, 480]);
  });

  it.each([
    ["ArrowLeft moves by 1", key("ArrowLeft"), r(10, 10, 20, 20), r(9, 10, 20, 20)],
    ["ArrowUp stops at the top", key("ArrowUp", { shift: true }), r(10, 5, 20, 20), r(10, 0, 20, 20)],
    ["ArrowDown stops at the bottom", key("ArrowDown", { shift: true }), r(10, 175, 20, 20), r(10, 180, 20, 20)],
    ["Ctrl+ArrowLeft narrows by 1", key("ArrowLeft", { ctrl: true }), r(10, 10, 5, 5), r(10, 10, 4, 5)],
    ["Ctrl+ArrowLeft never below a width of 1", key("ArrowLeft", { ctrl: true }), r(10, 10, 1, 5), r(10, 10, 1, 5)],
    ["Ctrl+ArrowUp never below a height of 1", key("ArrowUp", { ctrl: true, shift: true }), r(10, 10, 5, 4), r(10, 10, 5, 1)],
    ["Ctrl+Shift+ArrowDown grows by 10", key("ArrowDown", { ctrl: true, shift: true }), r(10, 50, 5, 20), r(10, 50, 5, 30)],
    ["Ctrl+Shift+ArrowDown never past the bottom", key("ArrowDown", { ctrl: true, shift: true }), r(10, 50, 5, 145), r(10, 50, 5, 150)],
    ["Ctrl+ArrowRight never past the right edge", key("ArrowRight", { ctrl: true, shift: true }), r(495, 0, 3, 5), r(495, 0, 5, 5)],
  ])("%s", (_, k, selection, expected) => {
    expect(selected(k, selection)).toEqual({ kind: "select", rect: expected });
  });

  it.each([
    ["Escape", key("Escape"), null, { kind: "cancel" }],
    ["Space takes the monitor", key(" ", { shift: true }), r(1, 1, 5, 5), { kind: "take", rect: monitor, select: true }],
    ["Enter takes the selection", key("Enter"), r(1, 1, 5, 5), { kind: "take", rect: r(1, 1, 5, 5), select: false }],
    ["Enter without a selection", key("Enter"), null, { kind: "none" }],
    ["Enter with an empty selection", key("Enter"), r(1, 1, 5, 0), { kind: "none" }],
    ["an arrow without a selection", key("ArrowDown"), null, { kind: "none" }],
    ["another key", key("a", { ctrl: true }), r(1, 1, 5, 5), { kind: "none" }],
  ])("%s", (_, k, selection, action) => {
    expect(selected(k, selection)).toEqual(action);
  });
});

describe("placement on the canvas", () => {
  it.each([
    ["beside the selection", r(10, 20, 30, 40), { x: 48, y: 68 }],
    ["at the right and bottom margins", r(900, 700, 50, 50), { x: 880, y: 570 }],
    ["off the canvas for a selection on a monitor to the left", r(-400, -300, 50, 50), { x: -342, y: -242 }],
  ])("the size label sits %s", (_, local, at) => {
    expect(sizeLabelAt(local, 1000, 600)).toEqual(at);
  });

  it.each([
    [{ x: 100, y: 100 }, { x: 200, y: 200 }],
    [{ x: 841, y: 100 }, { x: 741, y: 200 }],
    [{ x: 840, y: 441 }, { x: 940, y: 341 }],
  ])("the loupe for a pointer at %j is centred at %j", (p, c) => {
    expect(loupeCentre(p, 1000, 600)).toEqual(c);
  });
});

describe("hint", () => {
  it.each(["copy", "edit", "record"] as const)(
    "offers a window click only where windows can be picked (%s)",
    (mode) => {
      const picking = hintText(mode, true);
      const without = hintText(mode, false);
      expect(picking).toContain("Click window");
      expect(without).not.toContain("Click window");
      expect(without).toContain("Drag around a window");
      // The rest of the hint stays as it is.
      expect(without.replace("Drag around a window", "Click window")).toBe(picking);
    },
  );
});
