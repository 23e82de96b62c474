import postcss from "postcss";
import { describe, expect, it } from "vitest";
import { textScaleCss } from "./textScaleCss";

const run = (css: string) => postcss([textScaleCss()]).process(css, { from: undefined }).css;
const S = (n: string) => `calc(${n}px * var(--text-scale, 1))`;

describe("textScaleCss", () => {
  it.each([
    ["a { font-size: 12px }", `a { font-size: ${S("12")} }`],
    ["a { font-size: 10.5px }", `a { font-size: ${S("10.5")} }`],
    ["body { font: 13px/1.4 var(--font) }", `body { font: ${S("13")}/1.4 var(--font) }`],
    ["a { font: 600 11px/18px ui-monospace, monospace }", `a { font: 600 ${S("11")}/${S("18")} ui-monospace, monospace }`],
    ["a { line-height: 16px }", `a { line-height: ${S("16")} }`],
    ["a { FONT-SIZE: 9px }", `a { FONT-SIZE: ${S("9")} }`],
  ])("scales the text sizes of %s", (input, output) => {
    expect(run(input)).toBe(output);
  });

  it.each([
    // Boxes, gaps and borders keep their pixels: page pixels stay device pixels.
    "a { width: 12px; padding: 6px 14px; border: 1px solid red; gap: 8px }",
    // Relative sizes already follow the scaled text around them.
    "a { font-size: 1.2em; line-height: 1.4 }",
    "a { font: inherit }",
    // A text's own font (the document's) is not the interface's.
    "a { font: var(--edit-font) }",
    "a { --edit-font: 20px serif }",
    // A name that merely holds digits and px.
    "a { font: 12pt x3px }",
    "a { font-size: calc(12px * var(--text-scale, 1)) }",
  ])("leaves %s as it is", (css) => {
    expect(run(css)).toBe(css);
  });
});
