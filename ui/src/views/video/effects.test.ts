import { describe, expect, it } from "vitest";
import type { Context2D } from "../../shared/editor/shapeRenderer";
import { drawSpeedBadge, effectScale, type EffectInputs } from "./effects";
import { emptyRecordingEvents, type TimeWarp, type WarpSegment } from "./timeWarp";
import { defaultVideoSettings } from "./videoSettings";

describe("effectScale", () => {
  it.each([
    [1080, 1],
    [2160, 2],
    [720, 2 / 3],
    [648, 0.6],
    [480, 0.6],
  ])("a recording %s px high draws at %s", (height, scale) => {
    expect(effectScale({ events: { height } })).toBeCloseTo(scale, 3);
  });
});

// Records the badge's text and where it goes; measureText gives 9 px a character.
function recordingContext() {
  const texts: { text: string; x: number; y: number; font: string }[] = [];
  let saved = 0;
  const target: Record<string, unknown> = {
    font: "",
    measureText: (text: string) => ({ width: text.length * 9 }),
    fillText(this: { font: string }, text: string, x: number, y: number) {
      texts.push({ text, x, y, font: this.font });
    },
    save: () => saved++,
    restore: () => saved--,
  };
  const ctx = new Proxy(target, {
    get: (t, name: string) => (name in t ? t[name] : () => {}),
    set: (t, name: string, value) => ((t[name] = value), true),
  }) as unknown as Context2D;
  return { ctx, texts, balanced: () => saved === 0 };
}

function withSegment(segment: Partial<WarpSegment>, height = 1080): EffectInputs {
  const full: WarpSegment = { start: 0, end: 10000, outStart: 0, outEnd: 10000, speed: 1, kind: "normal", ...segment };
  const warp = { segmentAt: () => full } as unknown as TimeWarp;
  return {
    events: emptyRecordingEvents(1920, height, 10000),
    settings: defaultVideoSettings(10000),
    warp,
    cursor: null as never,
    keys: [],
  };
}

describe("speed badge", () => {
  it.each<[string, Partial<WarpSegment>, string | null]>([
    ["an idle stretch at 8", { kind: "idle", speed: 8 }, "▶▶ 8×"],
    ["a user range at 1.5", { kind: "user", speed: 1.5 }, "▶▶ 1.5×"],
    ["a user range at 2", { kind: "user", speed: 2, userId: "abcdefgh" }, "▶▶ 2×"],
    ["a user range at 99.5", { kind: "user", speed: 99.5 }, "▶▶ 99.5×"],
    ["a user range at Normal", { kind: "user", speed: 1 }, null],
    ["a user range at 1.4", { kind: "user", speed: 1.4 }, null],
    ["an idle stretch at 100", { kind: "idle", speed: 100 }, null],
    ["a typing pause", { kind: "typing", speed: 1000 }, null],
    ["a cut", { kind: "cut", speed: 0 }, null],
    ["normal playback", { kind: "normal", speed: 1 }, null],
  ])("%s: %s", (_, segment, text) => {
    const { ctx, texts, balanced } = recordingContext();
    drawSpeedBadge(ctx, withSegment(segment), 500);
    expect(texts.map((t) => t.text)).toEqual(text === null ? [] : [text]);
    expect(balanced()).toBe(true);
  });

  it.each([
    [1080, 1],
    [720, 2 / 3],
  ])("sits 16k from the top right of a %s px high recording, its text at the pill's centre", (height, k) => {
    const { ctx, texts } = recordingContext();
    drawSpeedBadge(ctx, withSegment({ kind: "idle", speed: 8 }, height), 500);
    const [drawn] = texts;
    expect(drawn).toBeDefined();
    const pillW = drawn!.text.length * 9 + 20 * k;
    expect(drawn!.x).toBeCloseTo(1920 - 16 * k - pillW / 2, 6);
    expect(drawn!.y).toBeCloseTo(16 * k + 14 * k, 6);
    expect(drawn!.font).toContain(`700 ${15 * k}px "Segoe UI Variable Text"`);
  });
});
