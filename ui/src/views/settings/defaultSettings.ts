// The settings a fresh profile starts with; the same values as the native defaults.
import type { Settings } from "../../shared/types";

/** A fresh record each call, so the caller may change it. */
export function defaultSettings(): Settings {
  return {
    hotkeys: { copy: "PrintScreen", edit: "Shift+PrintScreen", record: "Ctrl+PrintScreen" },
    palette: ["#FF3B30", "#FF9500", "#FFCC00", "#34C759", "#007AFF", "#AF52DE", "#1C1C1E", "#FFFFFF"],
    defaultColorIndex: 0,
    defaultWidth: 3,
    returnToSelect: false,
    retention: { days: 7, maxEntries: 200 },
    autostart: true,
    checkForUpdates: true,
    theme: "system",
    recordKeystrokes: true,
    imageExport: { format: "auto", maxBytes: 3_000_000, quality: 85, maxDimension: 0 },
  };
}
