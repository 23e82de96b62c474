import { describe, expect, it } from "vitest";
import {
  intersectRect,
  intersectRectOrNull,
  isClick,
  moveRectWithin,
  rectFromPoints,
  resizeRectWithin,
  toLocalRect,
} from "./rectHelpers";

const r = (x: number, y: number, w: number, h: number) => ({ x, y, w, h });
const bounds = r(-100, 0, 300, 200);

describe("rectFromPoints", () => {
  it.each([
    [[10, 20, 30, 50], r(10, 20, 20, 30)],
    [[30, 50, 10, 20], r(10, 20, 20, 30)],
    [[-5.5, 2.4, 3.5, 2.6], r(-5, 2, 9, 1)],
    [[7, 7, 7, 9], r(7, 7, 0, 2)],
  ])("spans %j as %j", ([x1, y1, x2, y2], rect) => {
    expect(rectFromPoints(x1!, y1!, x2!, y2!)).toEqual(rect);
  });
});

describe("intersection", () => {
  it.each([
    [r(0, 0, 100, 100), r(50, 60, 100, 100), r(50, 60, 50, 40)],
    [r(-150, 20, 100, 50), bounds, r(-100, 20, 50, 50)],
    [r(0, 0, 10, 10), r(20, 0, 10, 10), r(20, 0, 0, 10)],
    [r(0, 0, 10, 10), r(0, 10, 10, 10), r(0, 10, 10, 0)],
  ])("%j ∩ %j is %j, and null from OrNull when empty", (a, b, expected) => {
    expect(intersectRect(a, b)).toEqual(expected);
    expect(intersectRectOrNull(a, b)).toEqual(expected.w && expected.h ? expected : null);
  });
});

describe("toLocalRect", () => {
  it("moves the origin and keeps the size", () => {
    expect(toLocalRect(r(1900, -20, 50, 60), { x: 1920, y: -1080 })).toEqual(r(-20, 1060, 50, 60));
  });
});

describe("moveRectWithin", () => {
  it.each([
    ["inside", r(0, 50, 20, 20), 10, -10, r(10, 40, 20, 20)],
    ["stopped at the right edge", r(170, 50, 20, 20), 30, 0, r(180, 50, 20, 20)],
    ["stopped at the left and top edges", r(-95, 5, 20, 20), -10, -10, r(-100, 0, 20, 20)],
    ["wider than the bounds: on their left edge", r(0, 0, 400, 20), 5, 0, r(-100, 0, 400, 20)],
  ])("%s", (_, rect, dx, dy, expected) => {
    expect(moveRectWithin(rect, dx, dy, bounds)).toEqual(expected);
  });
});

describe("resizeRectWithin", () => {
  it.each([
    ["grows right and down", r(0, 0, 20, 20), 10, 10, r(0, 0, 30, 30)],
    ["never below 1", r(0, 0, 2, 2), -10, -10, r(0, 0, 1, 1)],
    ["never past the right and bottom edges", r(150, 150, 20, 20), 100, 100, r(150, 150, 50, 50)],
  ])("%s", (_, rect, dw, dh, expected) => {
    expect(resizeRectWithin(rect, dw, dh, bounds)).toEqual(expected);
  });
});

describe("isClick", () => {
  it.each([
    [[10, 10, 13, 13], true],
    [[10, 10, 7, 7], true],
    [[10, 10, 14, 10], false],
    [[10, 10, 10, 6], false],
  ])("%j is a click: %s", ([x1, y1, x2, y2], click) => {
    expect(isClick(x1!, y1!, x2!, y2!)).toBe(click);
  });
});
