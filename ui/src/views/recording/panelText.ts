// The recording panel's facts line: length, pixel size and file size of a recording.
import type { RecordingInfo } from "../../shared/types";

/** "5.0 s" below a minute, else minutes and seconds ("2:05"); there is no hour field. */
export function durationText(durationMs: number): string {
  if (durationMs < 60_000) {
    // Rounded on whole tenths, so 1150 ms is 1.2 s and not the binary 1.15's 1.1.
    return (Math.round(durationMs / 100) / 10).toFixed(1) + " s";
  }
  const seconds = Math.round(durationMs / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** Bytes below 1 KiB, whole KB below 1 MiB, else MB with one decimal; there is no larger unit. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return (Math.round((bytes * 10) / 1_048_576) / 10).toFixed(1) + " MB";
}

/** For example "12.3 s · 1280×720 · 2.4 MB"; a missing width or height shows as nothing. */
export function factsText(info: Pick<RecordingInfo, "durationMs" | "width" | "height" | "bytes">): string {
  return `${durationText(info.durationMs)} · ${info.width ?? ""}×${info.height ?? ""} · ${sizeText(info.bytes)}`;
}
