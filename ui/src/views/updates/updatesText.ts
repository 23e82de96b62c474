// What the updates panel says about a status: the pure half of the panel, without runes.
import type { UpdatePhase, UpdateStatus } from "../../shared/types";

export const INSTALL_HINT =
  "Close open annotation editors first. Installation restarts kelvo; your saved captures and settings are kept.";

// The phases in which an operation already runs, in this window or another.
const WORKING: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "verifying", "installing"]);

export function phaseIsWorking(status: UpdateStatus | null): boolean {
  return status !== null && WORKING.has(status.phase);
}

/** Whole percent of the download, at most 100; null while the length is unknown or zero. */
export function downloadPercent(status: UpdateStatus | null): number | null {
  if (!status || status.total === null || status.total === 0) return null;
  // Math.round takes halves upward, as the count is never negative.
  return Math.min(100, Math.round((status.downloaded / status.total) * 100));
}

export function versionLine(status: UpdateStatus | null): string {
  return "kelvo " + (status ? "v" + status.currentVersion : "");
}

/** The offered version, or null when none is offered (an empty text offers nothing). */
export function offeredVersion(status: UpdateStatus | null): string | null {
  return status?.availableVersion || null;
}

export function messageLine(status: UpdateStatus | null): string {
  const percent = downloadPercent(status);
  switch (status?.phase) {
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return percent === null ? "Downloading update…" : `Downloading update · ${percent}%`;
    case "verifying":
      return "Verifying the signed update…";
    case "installing":
      return "Installing… kelvo will restart.";
  }
  const offered = offeredVersion(status);
  if (offered !== null) return `Version ${offered} is available.`;
  if (status?.phase === "current") return "You’re up to date.";
  return "Check for a newer version of kelvo.";
}

/** The panel's own failure outranks the status's; null when neither has a text. */
export function errorLine(ownError: string, status: UpdateStatus | null): string | null {
  return ownError || status?.error || null;
}
