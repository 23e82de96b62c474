// Builds the one page every kelvo window shows: index.html, one script, one style sheet.
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defaultClientConditions } from "vite";
import { defineConfig } from "vitest/config";
import { textScaleCss } from "./src/textScaleCss";

export default defineConfig({
  plugins: [svelte()],
  css: { postcss: { plugins: [textScaleCss()] } },
  base: "/",
  // The native side embeds exactly the files of dist/; nothing is copied in beside them.
  publicDir: false,
  build: {
    outDir: "dist",
    cssCodeSplit: false,
    // The page is one module; the polyfill would only add code to it.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // Without code splitting Vite calls the one style sheet "style"; it belongs to the index page.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  // Vite's own defaults, stated so that Node tests in vitest.clientEnvironment.ts resolve
  // Svelte's client runtime too; the build resolves exactly as without this line.
  resolve: { conditions: [...defaultClientConditions] },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "node",
          environment: "node",
          include: ["src/**/*.test.ts"],
          // Those run in Chromium (vitest.browser.config.ts); vitest/browser cannot load in Node.
          // Tests written with runes run in the project below.
          exclude: ["src/**/*.browser.test.ts", "src/**/*.svelte.test.ts"],
        },
      },
      {
        extends: true,
        // Runes compiled for the server do not track; these tests need Svelte's client build.
        test: { name: "runes", environment: "./vitest.clientEnvironment.ts", include: ["src/**/*.svelte.test.ts"] },
      },
    ],
  },
});
