// The video editor's settings record: its defaults, and the completion of a stored record on loading.

import type { VideoSettings } from "../../shared/editor/annotationModel";

const GROUPS = ["cursor", "clicks", "keys", "speed", "tracking", "trim"] as const;

export function defaultVideoSettings(durationMs: number): VideoSettings {
  return {
    durationMs,
    cursor: { show: true, size: 1.5, smoothing: "smooth", hideWhenIdle: true, trail: false },
    clicks: { show: true, leftColor: "#007AFF", rightColor: "#FF9500", size: 28 },
    keys: { show: true, mode: "shortcuts", position: "bottom", size: 22 },
    speed: { idle: true, idleSpeed: 8, typing: true, showBadge: true },
    tracking: { auto: true },
    trim: { start: 0, end: durationMs },
    segments: [],
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Completes stored settings with the defaults, group by group. Members the defaults do not know are kept,
 * so a record written by a newer version loses nothing; the duration is always the project's.
 */
export function mergeVideoSettings(stored: unknown, durationMs: number): VideoSettings {
  const merged = defaultVideoSettings(durationMs);
  if (stored == null) return merged;
  if (!isRecord(stored)) throw new Error("the stored video settings are not an object");
  const out: Record<string, unknown> = { ...stored, ...merged };
  for (const key of GROUPS) {
    const group = stored[key];
    if (group == null) continue;
    if (!isRecord(group)) throw new Error(`the stored video settings' "${key}" is not an object`);
    out[key] = { ...merged[key], ...group };
  }
  const segments = stored.segments;
  if (segments != null && !Array.isArray(segments)) {
    throw new Error(`the stored video settings' "segments" is not a list`);
  }
  out.segments = segments == null ? [] : segments.slice();
  return out as unknown as VideoSettings;
}
