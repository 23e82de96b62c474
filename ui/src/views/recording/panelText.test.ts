import { describe, expect, it } from "vitest";
import { durationText, factsText, sizeText } from "./panelText";

describe("durationText", () => {
  it.each([
    [0, "0.0 s"],
    [5000, "5.0 s"],
    [1150, "1.2 s"],
    [1149, "1.1 s"],
    [12_340, "12.3 s"],
    [59_949, "59.9 s"],
    [59_960, "60.0 s"],
    [59_999, "60.0 s"],
    [60_000, "1:00"],
    [60_499, "1:00"],
    [60_500, "1:01"],
    [119_500, "2:00"],
    [125_400, "2:05"],
    [600_000, "10:00"],
    [3_599_400, "59:59"],
    [3_600_000, "60:00"],
    [7_384_000, "123:04"],
  ])("%d ms is %j", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe("sizeText", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1535, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_310_720, "1.3 MB"],
    [2_516_582, "2.4 MB"],
    [10 * 1_048_576 - 1, "10.0 MB"],
    [5 * 1024 ** 4, "5242880.0 MB"],
  ])("%d bytes is %j", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("factsText", () => {
  it("joins duration, pixel size and file size", () => {
    expect(factsText({ durationMs: 12_300, width: 1280, height: 720, bytes: 2_516_582 })).toBe(
      "12.3 s · 1280×720 · 2.4 MB",
    );
  });

  it("shows a missing width or height as nothing", () => {
    const info = { durationMs: 61_000, bytes: 10 } as Parameters<typeof factsText>[0];
    expect(factsText({ ...info, height: 480 })).toBe("1:01 · ×480 · 10 B");
    expect(factsText({ ...info, width: 640 })).toBe("1:01 · 640× · 10 B");
  });
});
