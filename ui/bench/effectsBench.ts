// The video editor's per-recording builds and per-frame effect work on a synthetic 10-minute
// recording, against the 33.3 ms budget of one output frame. Bundled by rolldown, run by node.
import { defaultVideoSettings } from "../src/views/video/videoSettings";
import { buildTimeWarp, type KeyEvent, type RecordingEvents } from "../src/views/video/timeWarp";
import { OUTPUT_FRAME_MS } from "../src/views/video/recordingFormat";
import { buildCursorPath, cursorStateAt } from "../src/views/video/cursorEffect";
import { buildKeyOverlayItems, visibleKeyLabels } from "../src/views/video/keyEffects";
import { drawEffects, type EffectInputs } from "../src/views/video/effects";
import type { Context2D } from "../src/shared/editor/shapeRenderer";

const DURATION = 10 * 60 * 1000;
const W = 1920;
const H = 1080;

function syntheticEvents(): RecordingEvents {
  const frames: number[] = [];
  const cursor: number[] = [];
  for (let t = 0; t <= DURATION; t += 1000 / 30) {
    // Bursts of screen change and a cursor that wanders, rests and moves again.
    const busy = Math.floor(t / 5000) % 3 !== 2;
    frames.push(t, busy ? 0.01 + (Math.sin(t) + 1) / 100 : 0);
    const phase = (t % 8000) / 8000;
    cursor.push(t, 200 + 1400 * phase, 300 + 400 * Math.sin(phase * Math.PI * 2), phase < 0.7 ? 0 : 2);
  }
  const clicks: number[] = [];
  for (let t = 1000; t < DURATION; t += 2000) clicks.push(t, (t / 2000) % 3 === 0 ? 1 : 0, 600, 400, t + 90);
  const keys: KeyEvent[] = [];
  const letters = "the quick brown fox jumps over the lazy dog";
  for (let burst = 3000; burst < DURATION; burst += 20000) {
    for (let i = 0; i < letters.length; i++) {
      const ch = letters[i];
      keys.push({
        t: burst + i * 120,
        key: ch === " " ? "Space" : ch.toUpperCase(),
        text: ch,
        ctrl: false,
        alt: false,
        shift: false,
        win: false,
        repeat: false,
      });
    }
    keys.push({ t: burst + 6000, key: "S", text: null, ctrl: true, alt: false, shift: false, win: false, repeat: false });
  }
  return { version: 1, width: W, height: H, scale: 1, durationMs: DURATION, frames, cursor, clicks, wheel: [], keys };
}

// A context that draws nothing: what remains is what drawEffects computes.
function nullContext(): Context2D {
  const state: Record<string | symbol, unknown> = {};
  return new Proxy(state, {
    get: (target, name) => {
      if (name === "measureText") return (text: string) => ({ width: text.length * 9 });
      if (name === "getTransform") return () => ({ a: 1, b: 0, c: 0, d: 1, e: 0, f: 0 });
      if (name in target) return target[name];
      return () => {};
    },
    set: (target, name, value) => {
      target[name] = value;
      return true;
    },
  }) as unknown as Context2D;
}

function time<T>(run: () => T): [T, number] {
  const start = performance.now();
  const value = run();
  return [value, performance.now() - start];
}

const events = syntheticEvents();
const settings = defaultVideoSettings(DURATION);
settings.keys = { ...settings.keys, show: true, mode: "all" };
settings.cursor = { ...settings.cursor, trail: true };
settings.speed = { ...settings.speed, showBadge: true };

// Warm the code paths once, as the editor does on its first open.
buildTimeWarp(events, settings);
const [warp, warpMs] = time(() => buildTimeWarp(events, settings));
const [cursor, cursorMs] = time(() => buildCursorPath(events, settings.cursor.smoothing));
const [keys, keysMs] = time(() => buildKeyOverlayItems(events.keys, settings.keys.mode));
const effects: EffectInputs = { events, settings, warp, cursor, keys };

const outputFrames: number[] = [];
for (let o = 0; o < warp.outDuration; o += OUTPUT_FRAME_MS) outputFrames.push(o);
const srcTimes = outputFrames.map((o) => warp.toSrc(o));
const toOut = (t: number) => warp.toOut(t);

let sink = 0;
const [, stateMs] = time(() => {
  for (const s of srcTimes) sink += cursorStateAt(cursor, settings.cursor, s).alpha;
});
const [, labelsMs] = time(() => {
  for (const o of outputFrames) sink += visibleKeyLabels(keys, toOut, o).length;
});
const ctx = nullContext();
const [, drawMs] = time(() => {
  for (let i = 0; i < outputFrames.length; i++) drawEffects(ctx, effects, srcTimes[i], outputFrames[i]);
});

const budget = OUTPUT_FRAME_MS;
const n = outputFrames.length;
const line = (label: string, ms: number, target: number) =>
  console.log(`effects_bench: ${label.padEnd(34)} ${ms.toFixed(3).padStart(9)} ms = ${(ms / budget).toFixed(4)} frame budgets (target <= ${target})`);
console.log(`effects_bench: 10 min recording, ${events.keys.length} keys, ${events.clicks.length / 5} clicks, ${n} output frames`);
line("build the time warp", warpMs, 3);
line("build the cursor path", cursorMs, 3);
line("build the key items", keysMs, 3);
line("all three builds", warpMs + cursorMs + keysMs, 3);
line("cursorStateAt per frame", stateMs / n, 0.01);
line("visibleKeyLabels per frame", labelsMs / n, 0.01);
line("drawEffects per frame (no painting)", drawMs / n, 0.01);
if (!Number.isFinite(sink)) console.log("effects_bench: unexpected non-finite result");
