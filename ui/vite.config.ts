// Builds the one page every kelvo window shows: index.html, one script, one style sheet.
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [svelte()],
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
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
