import { describe, expect, it } from "vitest";
import { checkFrameLength, framePath } from "./frame";

describe("framePath", () => {
  it.each([
    [12, 0, "12-0"],
    [7, 1, "7-1"],
  ])("session %i, monitor %i is %s", (session, index, path) => {
    expect(framePath(session, index)).toBe(path);
  });
});

describe("checkFrameLength", () => {
  it("accepts exactly width × height × 4 bytes", () => {
    expect(() => checkFrameLength(32, 4, 2)).not.toThrow();
  });

  it.each([
    [31, 4, 2, "frame is 31 bytes, expected 32 for 4x2 RGBA"],
    [33, 4, 2, "frame is 33 bytes, expected 32 for 4x2 RGBA"],
    [8, 2, 4, "frame is 8 bytes, expected 32 for 2x4 RGBA"],
  ])("refuses %i bytes for %ix%i", (length, width, height, text) => {
    expect(() => checkFrameLength(length, width, height)).toThrow(new Error(text));
  });
});
