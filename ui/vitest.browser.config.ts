// Runs the canvas tests (*.browser.test.ts) in Debian's Chromium; no browser is downloaded.
import { availableParallelism } from "node:os";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { playwright } from "@vitest/browser-playwright";
import type { BrowserCommand } from "vitest/node";
import { defineConfig } from "vitest/config";
import { textScaleCss } from "./src/textScaleCss";

// Moves the pointer to the page's far corner, outside the frame the cases mount in unless a case
// made that frame as large as the page.
const parkPointer: BrowserCommand<[]> = async (context) => {
  const { page } = context;
  const size = page.viewportSize() ?? { width: 1280, height: 720 };
  await page.mouse.move(size.width - 1, size.height - 1);
};

export default defineConfig({
  // Components are mounted in the browser tests, so the Svelte compiler runs here too.
  plugins: [svelte()],
  // As the page is built, so components are measured with the styles they have.
  css: { postcss: { plugins: [textScaleCss()] } },
  test: {
    include: ["src/**/*.browser.test.ts"],
    setupFiles: ["src/shared/testing/parkPointer.ts"],
    // Files run in this many pages at once, not one per core: each page keeps several of
    // Chromium's threads busy (its own, the compositor's, the media's), so a page per core only
    // stretched every case beside a loaded machine and finished no sooner.
    maxWorkers: Math.max(1, Math.floor(availableParallelism() / 4)),
    // expect.element and expect.poll wait this long at most: the limit only bounds a failure, and
    // a loaded machine can take seconds to lay out and draw.
    expect: { poll: { timeout: 15_000 } },
    // A case's own limit only catches a hang; above the waits' limit, so that a wait that fails
    // says what it waited for instead of the case just running out of time.
    testTimeout: 60_000,
    browser: {
      enabled: true,
      headless: true,
      screenshotFailures: false,
      provider: playwright({
        launchOptions: {
          executablePath: "/usr/bin/chromium",
          args: [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
          ],
        },
      }),
      instances: [{ browser: "chromium" }],
      commands: { parkPointer },
    },
  },
});
