// Build step of the page's style sheets: text sizes follow the desktop's text scale. The native
// side keeps one page pixel at one device pixel (it undoes WebKit's zoom for the font DPI), so the
// text itself is made larger by the factor the desktop asks for (`--text-scale`, set from the
// native side's `textScale`); boxes, canvases and coordinates keep their size.
import type { Plugin } from "postcss";

const TEXT_PROPERTIES = new Set(["font", "font-size", "line-height"]);
// A length in px that is not part of a longer name or number.
const PX = /(?<![\w.#-])(\d*\.?\d+)px\b/g;

/** The value with each px length scaled by the page's text scale. */
export function scaleTextValue(value: string): string {
  return value.replace(PX, (_, n: string) => `calc(${n}px * var(--text-scale, 1))`);
}

export function textScaleCss(): Plugin {
  return {
    postcssPlugin: "kelvo-text-scale",
    Declaration(decl) {
      if (!TEXT_PROPERTIES.has(decl.prop.toLowerCase()) || decl.value.includes("--text-scale")) return;
      const scaled = scaleTextValue(decl.value);
      if (scaled !== decl.value) decl.value = scaled;
    },
  };
}
