// The history panel's width: its limits beside the canvas, the automatic width, and the resize
// handle's keys.

export interface PanelWidthLimits {
  smallest: number;
  largest: number;
  /** The width that shows the whole map, up to a cap. */
  automatic: number;
}

/** The limits in an area `available` wide that the canvas shares, for a map `mapWidth` wide. */
export function panelWidthLimits(available: number, mapWidth: number): PanelWidthLimits {
  const largest = Math.max(0, available - Math.min(320, available / 2));
  return { smallest: Math.min(260, largest), largest, automatic: Math.min(520, mapWidth + 18) };
}

export function clampPanelWidth(value: number, limits: PanelWidthLimits): number {
  return Math.max(limits.smallest, Math.min(limits.largest, value));
}

/** The panel's width: the user's, within the limits, or the automatic one. */
export function effectivePanelWidth(chosen: number | null, limits: PanelWidthLimits): number {
  return clampPanelWidth(chosen ?? limits.automatic, limits);
}

/**
 * What a key on the resize handle makes of the width `width`: the new width, null for automatic,
 * or undefined when the key is not one of the handle's. The handle is on the panel's left edge,
 * so Left widens.
 */
export function widthForKey(key: string, shift: boolean, width: number, limits: PanelWidthLimits): number | null | undefined {
  const step = shift ? 48 : 16;
  switch (key) {
    case "ArrowLeft":
      return clampPanelWidth(width + step, limits);
    case "ArrowRight":
      return clampPanelWidth(width - step, limits);
    case "Home":
      return clampPanelWidth(limits.smallest, limits);
    case "End":
      return clampPanelWidth(limits.largest, limits);
    case "Enter":
      return null;
    default:
      return undefined;
  }
}
