// Runs the canvas tests (*.browser.test.ts) in Debian's Chromium; no browser is downloaded.
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { playwright } from "@vitest/browser-playwright";
import { defineConfig } from "vitest/config";

export default defineConfig({
  // Components are mounted in the browser tests, so the Svelte compiler runs here too.
  plugins: [svelte()],
  test: {
    include: ["src/**/*.browser.test.ts"],
    // expect.element and expect.poll wait this long at most: the limit only bounds a failure, and
    // a loaded machine can take seconds to lay out and draw.
    expect: { poll: { timeout: 15_000 } },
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
    },
  },
});
