// The line icons of the editor's tools, shape kinds and panels: SVG markup for a 24 × 24 view box.
// Each user wraps it in its own <svg viewBox="0 0 24 24" fill="none" stroke="currentColor">
// with the size and stroke width it wants and inserts it with {@html}; the markup is constant.

import type { ShapeKind } from "./annotationModel";

export type ToolIconId =
  | "select"
  | ShapeKind
  | "history"
  | "objects"
  | "eye"
  | "eyeOff"
  | "link";

const ROUND_CAPS = 'stroke-linecap="round"';
const ROUND_JOINS = 'stroke-linejoin="round"';

export const TOOL_ICONS: Readonly<Record<ToolIconId, string>> = {
  select: `<path d="M6 4l12 8-5 1.5L10 20z" ${ROUND_JOINS}/>`,
  rect: '<rect x="4" y="6" width="16" height="12" rx="1.5"/>',
  ellipse: '<ellipse cx="12" cy="12" rx="8" ry="6"/>',
  line: `<path d="M5 19L19 5" ${ROUND_CAPS}/>`,
  arrow: `<path d="M5 19L19 5M11 5h8v8" ${ROUND_CAPS} ${ROUND_JOINS}/>`,
  pen: `<path d="M4 18c3-8 6-8 8-3s5 4 8-3" ${ROUND_CAPS}/>`,
  text: `<path d="M6 6h12M12 6v13" ${ROUND_CAPS}/>`,
  // A checker of blocks: filled, so the users' stroke does not apply to it.
  pixelate:
    '<path d="M5 5h4v4H5zM13 5h4v4h-4zM9 9h4v4H9zM17 9h2v4h-2zM5 13h4v4H5zM13 13h4v4h-4zM9 17h4v2H9z" fill="currentColor" stroke="none"/>',
  marker: `<circle cx="12" cy="12" r="8"/><path d="M10.5 10l1.5-1v6" ${ROUND_CAPS} ${ROUND_JOINS}/>`,
  history:
    `<path d="M7 4v6M7 10c0 4 10 2 10 6v0M7 10v10" ${ROUND_CAPS}/>` +
    '<circle cx="7" cy="4" r="1.5"/><circle cx="17" cy="20" r="1.5"/><circle cx="7" cy="20" r="1.5"/>',
  objects: `<path d="M5 7h14M5 12h14M5 17h9" ${ROUND_CAPS}/>`,
  eye: '<path d="M2.5 12S6 6 12 6s9.5 6 9.5 6-3.5 6-9.5 6-9.5-6-9.5-6z"/><circle cx="12" cy="12" r="2.5"/>',
  eyeOff: `<path d="M4 4l16 16M9.9 5.4A10 10 0 0 1 12 5c6 0 9.5 7 9.5 7a15 15 0 0 1-3 3.6M6.2 8.3A15 15 0 0 0 2.5 12S6 19 12 19a9 9 0 0 0 4-.9" ${ROUND_CAPS}/>`,
  link: `<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" ${ROUND_CAPS}/>`,
};
