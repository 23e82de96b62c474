// Where the editor canvas puts its picture. The editor's zoom is in CSS pixels per image pixel (what
// pointer input and the page's own boxes work in), but a picture is shown at its own pixels when one
// image pixel covers one screen pixel: 100 %, the fit's ceiling and the wheel's bounds are counted in
// screen pixels, that is the zoom times the device-pixel ratio.

export interface Point {
  x: number;
  y: number;
}

export interface View {
  zoom: number;
  pan: Point;
}

/** Room kept free at the bottom for the floating bars, and the margin a fitted picture keeps. */
export const BAR_BAND = 64;
export const FIT_MARGIN = 24;
/** The wheel's bounds and step, in screen pixels per image pixel. */
export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 8;
export const WHEEL_ZOOM = 1.1;

// A zoom reached through steps that cancel out (×1.1 then ÷1.1) is off a whole number by rounding
// alone, and is taken as that number.
const WHOLE_SLACK = 1e-9;

function wholeOrSelf(screenZoom: number): number {
  const whole = Math.round(screenZoom);
  return whole >= 1 && Math.abs(screenZoom - whole) < WHOLE_SLACK ? whole : screenZoom;
}

const ratio = (dpr: number) => (Number.isFinite(dpr) && dpr > 0 ? dpr : 1);

/**
 * The view a zoom request asks for in an area of w × h CSS pixels. "fit" never enlarges beyond one
 * image pixel per screen pixel; "100" is exactly that. The picture is centred above the bar band,
 * on whole screen pixels when its zoom is whole, so that it is drawn unresampled.
 */
export function requestedView(request: "fit" | "100", w: number, h: number, iw: number, ih: number, dpr: number): View {
  const r = ratio(dpr);
  const screenZoom = wholeOrSelf(
    request === "fit"
      ? Math.max(MIN_ZOOM, Math.min(1, ((w - 2 * FIT_MARGIN) * r) / iw, ((h - 2 * FIT_MARGIN - BAR_BAND) * r) / ih))
      : 1,
  );
  const zoom = screenZoom / r;
  const pan = { x: (w - iw * zoom) / 2, y: (h - BAR_BAND - ih * zoom) / 2 };
  if (!Number.isInteger(screenZoom)) return { zoom, pan };
  return { zoom, pan: { x: Math.round(pan.x * r) / r, y: Math.round(pan.y * r) / r } };
}

/** One wheel step (+1 in, −1 out) from a zoom, within the bounds in screen pixels. */
export function wheelZoom(zoom: number, step: number, dpr: number): number {
  const r = ratio(dpr);
  const next = step > 0 ? zoom * r * WHEEL_ZOOM : (zoom * r) / WHEEL_ZOOM;
  return wholeOrSelf(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, next))) / r;
}

export interface DeviceTransform {
  /** Canvas pixels per image pixel. */
  scale: number;
  /** Where the image origin lies, in canvas pixels. */
  x: number;
  y: number;
  /** Resampled smoothly only when shrunk; at a whole zoom the origin sits on a whole canvas pixel. */
  smooth: boolean;
}

/** From image pixels to the pixels of a canvas whose backing store has the device's resolution. */
export function deviceTransform(view: View, dpr: number): DeviceTransform {
  const r = ratio(dpr);
  const scale = wholeOrSelf(view.zoom * r);
  const whole = Number.isInteger(scale);
  const x = view.pan.x * r;
  const y = view.pan.y * r;
  return { scale, x: whole ? Math.round(x) : x, y: whole ? Math.round(y) : y, smooth: scale < 1 };
}
