// What the video editor's inspector commits and shows that is not layout: the settings operations
// and their coalescing keys, and the selected shapes' tracking summary, ops and time spans.
import {
  KIND_LABELS,
  replaceOps,
  type DocOp,
  type Shape,
  type VideoGroupKey,
} from "../../shared/editor/annotationModel";
import type { TextMeasurer } from "../../shared/editor/shapeGeometry";
import type { TrackKey } from "../../shared/types";
import { retimeShape, trackingModeOf, trackRequestFor, type TrackingMode, type TrackMap } from "./tracks";

/** The shortest time span the playhead buttons leave a shape, ms. */
export const MIN_SPAN_MS = 100;

export function onOff(prefix: string, on: boolean): string {
  return prefix + (on ? "on" : "off");
}

export function settingsOp(key: VideoGroupKey, patch: Record<string, unknown>): DocOp {
  return { type: "video", key, patch };
}

/** The inputs of one slider drag share this key, so they become one history step. */
export function sliderCoalesceKey(key: VideoGroupKey, patch: Record<string, unknown>): string {
  return `video:${key}:${Object.keys(patch).join(",")}`;
}

export function selectionHeading(shapes: readonly Shape[]): string {
  return shapes.length === 1 ? KIND_LABELS[shapes[0]!.kind] : `${shapes.length} annotations`;
}

export interface SelectionTracking {
  /** Every selected shape follows content. */
  follows: boolean;
  anyFollows: boolean;
  /** The mode every selected shape has, or null when they differ. */
  mode: TrackingMode | null;
  anyObject: boolean;
}

export function selectionTracking(shapes: readonly Shape[]): SelectionTracking {
  const modes = new Set(shapes.map(trackingModeOf));
  return {
    follows: shapes.length > 0 && shapes.every((s) => s.track !== false),
    anyFollows: shapes.some((s) => s.track !== false),
    mode: modes.size === 1 ? [...modes][0]! : null,
    anyObject: modes.has("object"),
  };
}

/** One replace per shape whose value changed; a shape rebuilt with the same members is left out. */
export function changedReplaceOps(before: readonly Shape[], after: readonly Shape[]): DocOp[] {
  return replaceOps(after.filter((s, i) => JSON.stringify(s) !== JSON.stringify(before[i])));
}

export function followOps(shapes: readonly Shape[], follow: boolean): DocOp[] {
  return replaceOps(shapes.filter((s) => (s.track !== false) !== follow).map((s) => ({ ...s, track: follow })));
}

export function trackingModeOps(shapes: readonly Shape[], mode: TrackingMode): DocOp[] {
  return replaceOps(shapes.filter((s) => trackingModeOf(s) !== mode).map((s) => ({ ...s, trackingMode: mode })));
}

export type SelectionTrackStatus =
  | { state: "none" }
  | { state: "pending" }
  | { state: "failed"; keys: TrackKey[] }
  | { state: "following" };

/** The selection's tracking status, judged by the keys of its shapes' requests. */
export function selectionTrackStatus(
  shapes: readonly Shape[],
  measure: TextMeasurer,
  pending: ReadonlySet<TrackKey>,
  failed: ReadonlySet<TrackKey>,
): SelectionTrackStatus {
  const keys = new Set<TrackKey>();
  for (const shape of shapes) {
    const request = trackRequestFor(shape, measure);
    if (request) keys.add(request.key);
  }
  if (keys.size === 0) return { state: "none" };
  if ([...keys].some((k) => pending.has(k))) return { state: "pending" };
  const failedKeys = [...keys].filter((k) => failed.has(k));
  return failedKeys.length > 0 ? { state: "failed", keys: failedKeys } : { state: "following" };
}

/**
 * The replace ops that make every shape with a time span start or end at the playhead p, keeping
 * at least MIN_SPAN_MS; null when no shape has a span.
 */
export function retimeOps(
  shapes: readonly Shape[],
  edge: "start" | "end",
  p: number,
  tracks: TrackMap,
  measure: TextMeasurer,
): DocOp[] | null {
  const timed = shapes.filter((s) => s.time != null);
  if (timed.length === 0) return null;
  const retimed = timed.map((s) => {
    const { start, end } = s.time!;
    return edge === "start"
      ? retimeShape(s, Math.min(p, end - MIN_SPAN_MS), end, tracks, measure)
      : retimeShape(s, start, Math.max(p, start + MIN_SPAN_MS), tracks, measure);
  });
  return changedReplaceOps(timed, retimed);
}
