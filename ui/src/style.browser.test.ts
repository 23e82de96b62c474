// The shared material surface over a busy picture: the program's web views draw without GL, where
// the backdrop blur does not draw, and what lies behind must not show through more than it does
// through the design's translucent, blurred surface.
import "./style.css";
import { afterEach, describe, expect, it } from "vitest";
import { page } from "vitest/browser";

const W = 600;
const H = 300;
const BOX = { x: 100, y: 70, w: 400, h: 160 };
// Far enough inside the box that the blur's own edges are left out.
const INSET = 30;

function random(seed: number): () => number {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A desktop full of small text over coloured blocks, light or dark.
function busyPicture(dark: boolean): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  canvas.style.cssText = `position:fixed;left:0;top:0;width:${W}px;height:${H}px`;
  const ctx = canvas.getContext("2d")!;
  const next = random(7);
  ctx.fillStyle = dark ? "#202428" : "#e9e9ee";
  ctx.fillRect(0, 0, W, H);
  for (let i = 0; i < 30; i++) {
    ctx.fillStyle = `hsl(${Math.floor(next() * 360)} 70% ${dark ? 45 : 70}%)`;
    ctx.fillRect(next() * W, next() * H, 40 + next() * 200, 20 + next() * 120);
  }
  ctx.font = "12px sans-serif";
  const words = ["window", "file", "edit", "view", "terminal", "build", "make", "test", "help", "quick"];
  for (let y = 14; y < H; y += 15) {
    for (let x = 4; x < W; ) {
      const word = words[Math.floor(next() * words.length)]!;
      ctx.fillStyle = dark ? (next() < 0.5 ? "#f0f0f0" : "#7fd1ff") : next() < 0.5 ? "#111111" : "#1a4fb0";
      ctx.fillText(word, x, y);
      x += ctx.measureText(word + " ").width;
    }
  }
  return canvas;
}

// The translucent white of the design, which relies on the blur to smooth what shows through.
const DESIGN_TINT = "#ffffffb8";

// The spread of luminance where an empty material box lies over the picture (or the picture's
// own, without a box): what shows through. "design": the design's tint with the blur drawn (as in
// this browser); "unblurred": the page's material as the program's views draw it.
async function spread(dark: boolean, surface: "none" | "design" | "unblurred"): Promise<number> {
  const scene = document.createElement("div");
  scene.style.cssText = `position:fixed;left:0;top:0;width:${W}px;height:${H}px`;
  const override = document.createElement("style");
  if (surface === "design") override.textContent = `.material { background: ${DESIGN_TINT} !important; }`;
  if (surface === "unblurred")
    override.textContent = ".material { -webkit-backdrop-filter: none !important; backdrop-filter: none !important; }";
  scene.append(override);
  const box = document.createElement("div");
  if (surface !== "none") box.className = "material";
  box.style.cssText = `position:fixed;left:${BOX.x}px;top:${BOX.y}px;width:${BOX.w}px;height:${BOX.h}px`;
  scene.append(busyPicture(dark), box);
  document.body.append(scene);
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const png = await page.screenshot({ element: scene, save: false });
  const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
  const ctx = new OffscreenCanvas(image.width, image.height).getContext("2d")!;
  ctx.drawImage(image, 0, 0);
  const scale = image.width / W;
  const { data } = ctx.getImageData(
    Math.round((BOX.x + INSET) * scale),
    Math.round((BOX.y + INSET) * scale),
    Math.round((BOX.w - 2 * INSET) * scale),
    Math.round((BOX.h - 2 * INSET) * scale),
  );
  let sum = 0;
  let squares = 0;
  const n = data.length / 4;
  for (let i = 0; i < data.length; i += 4) {
    const y = 0.2126 * data[i]! + 0.7152 * data[i + 1]! + 0.0722 * data[i + 2]!;
    sum += y;
    squares += y * y;
  }
  const mean = sum / n;
  scene.remove();
  return Math.sqrt(squares / n - mean * mean);
}

afterEach(() => {
  document.body.replaceChildren();
});

describe("material surface", () => {
  it.each([
    ["light", false],
    ["dark", true],
  ])("without its blur hides a busy %s picture at least as well as the design's blurred surface", async (_, dark) => {
    await page.viewport(W, H);
    const picture = await spread(dark, "none");
    const design = await spread(dark, "design");
    const unblurred = await spread(dark, "unblurred");
    // The blur draws here, so the reference is the design's look.
    expect(design).toBeLessThan(picture / 4);
    expect(unblurred, `picture ${picture}, design ${design}`).toBeLessThan(design);
  });
});
