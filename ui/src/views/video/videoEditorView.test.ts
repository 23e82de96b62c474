import { describe, expect, it } from "vitest";
import type { KeyPress } from "../../shared/editor/shortcuts";
import {
  exportDoneText,
  exportProgressLine,
  failureText,
  mediaCrossOrigin,
  playerAction,
  trackingChipText,
  trimAtPlayhead,
} from "./videoEditorView";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

describe("playerAction", () => {
  it.each([
    [press(" "), false, "toggle"],
    [press(" ", { shiftKey: true }), false, "toggle"],
    [press("K", { shiftKey: true }), false, "toggle"],
    [press(" ", { ctrlKey: true }), false, null],
    [press("ArrowLeft"), false, "previousFrame"],
    [press("ArrowRight"), false, "nextFrame"],
    [press("ArrowLeft", { shiftKey: true }), false, "secondBack"],
    [press("ArrowRight", { shiftKey: true }), false, "secondForward"],
    // With shapes selected the arrows nudge them.
    [press("ArrowRight"), true, null],
    [press("ArrowLeft", { shiftKey: true }), true, null],
    [press("ArrowRight", { ctrlKey: true, altKey: true }), false, null],
    [press("Home"), true, "start"],
    [press("End"), false, "end"],
    [press("End", { metaKey: true }), false, null],
    [press("i", { altKey: true }), false, "trimStart"],
    [press("I", { altKey: true, shiftKey: true }), false, "trimStart"],
    [press("o", { altKey: true }), false, "trimEnd"],
    [press("i", { altKey: true, ctrlKey: true }), false, null],
    [press("i"), false, "inspector"],
    [press("I", { shiftKey: true }), false, null],
    [press("e", { ctrlKey: true }), false, "export"],
    [press("e", { ctrlKey: true, shiftKey: true }), false, null],
    [press("e", { ctrlKey: true, altKey: true }), false, null],
    // The editor's own keys pass through.
    [press("r"), false, null],
    [press("Escape"), false, null],
    [press("Enter"), false, null],
  ] as const)("%j (selected: %s) → %s", (event, selected, action) => {
    expect(playerAction(event, selected)).toBe(action);
  });
});

describe("trimAtPlayhead", () => {
  const trim = { start: 1000, end: 5000 };

  it("moves the start to the playhead in whole ms, with the time in the label", () => {
    expect(trimAtPlayhead("start", 2345.6, trim)).toEqual({
      op: { type: "video", key: "trim", patch: { start: 2346 } },
      label: "Trim start to 0:02.3",
    });
    expect(trimAtPlayhead("end", 4899.4, trim)).toEqual({
      op: { type: "video", key: "trim", patch: { end: 4899 } },
      label: "Trim end to 0:04.9",
    });
  });

  it.each([
    ["start", 4950, null],
    ["start", 4900, null],
    ["start", 4899, 4899],
    ["start", 6000, null],
    ["end", 1050, null],
    ["end", 1100, null],
    ["end", 1101, 1101],
    ["end", 500, null],
  ] as const)("keeps 100 ms between the ends: %s at %d → %s", (end, src, at) => {
    const commit = trimAtPlayhead(end, src, trim);
    expect(commit === null ? null : (commit.op as { patch: Record<string, number> }).patch[end]).toBe(at);
  });
});

describe("mediaCrossOrigin", () => {
  it.each([
    ["the loopback route from the app's scheme", "http://127.0.0.1:40123/tok/%2Fa.mp4", "kelvo://localhost/index.html", "anonymous"],
    ["the asset protocol from the app's scheme", "asset://localhost/%2Fa.mp4", "kelvo://localhost/index.html", "anonymous"],
    ["the page's own scheme and host", "kelvo://localhost/a.mp4", "kelvo://localhost/index.html", null],
    ["another port", "http://localhost:5174/a.mp4", "http://localhost:5173/", "anonymous"],
    ["a relative address", "/media/a.mp4", "http://localhost:5173/x/", null],
    ["a blob of this page", "blob:http://localhost:5173/0f1e#x.mp4", "http://localhost:5173/", null],
    ["a blob of another page", "blob:http://localhost:9/0f1e", "http://localhost:5173/", "anonymous"],
    ["inline data", "data:video/webm;base64,AAAA", "http://localhost:5173/", null],
  ])("%s", (_case, url, page, mode) => {
    expect(mediaCrossOrigin(url, page)).toBe(mode);
  });
});

describe("texts", () => {
  it.each([
    [0, "Tracking 0 annotations…"],
    [1, "Tracking 1 annotation…"],
    [2, "Tracking 2 annotations…"],
  ])("the tracking chip for %d", (count, text) => {
    expect(trackingChipText(count)).toBe(text);
  });

  it.each([
    [{ copied: true }, "Exported and copied to the clipboard"],
    [{ copied: false }, "Exported, but copying to the clipboard failed"],
    [{}, "Exported, but copying to the clipboard failed"],
    [null, "Exported, but copying to the clipboard failed"],
  ])("the export's outcome for %j", (reply, text) => {
    expect(exportDoneText(reply)).toBe(text);
  });

  it("says a failure as its text, an Error without its prefix", () => {
    expect(failureText("Disk full")).toBe("Disk full");
    expect(failureText(new Error("An annotation could not be tracked."))).toBe("An annotation could not be tracked.");
    expect(failureText(42)).toBe("42");
  });

  it("rounds the progress and shows the output's length", () => {
    expect(exportProgressLine(0.416, 61_240)).toBe("42% · 1:01.2");
    expect(exportProgressLine(1, 0)).toBe("100% · 0:00.0");
  });
});
