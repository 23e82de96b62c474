// Every icon must be well-formed SVG that draws inside its 24 × 24 box.
import { describe, expect, it } from "vitest";
import { TOOL_ICONS } from "./toolIcons";
import { KIND_LABELS } from "./annotationModel";

const SVG_NS = "http://www.w3.org/2000/svg";

describe("TOOL_ICONS", () => {
  it.each(Object.entries(TOOL_ICONS))("%s parses and draws within the view box", (_id, markup) => {
    const parsed = new DOMParser().parseFromString(`<svg xmlns="${SVG_NS}">${markup}</svg>`, "image/svg+xml");
    expect(parsed.querySelector("parsererror")).toBeNull();

    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.innerHTML = markup;
    document.body.append(svg);
    try {
      const box = (svg as SVGSVGElement).getBBox();
      expect(box.width * box.height).toBeGreaterThan(0);
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.y).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(24);
      expect(box.y + box.height).toBeLessThanOrEqual(24);
    } finally {
      svg.remove();
    }
  });

  it("has an icon for every shape kind", () => {
    for (const kind of Object.keys(KIND_LABELS)) expect(TOOL_ICONS, kind).toHaveProperty(kind);
  });
});
