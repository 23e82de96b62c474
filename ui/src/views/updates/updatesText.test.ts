import { describe, expect, it } from "vitest";
import type { UpdatePhase, UpdateStatus } from "../../shared/types";
import { downloadPercent, errorLine, messageLine, offeredVersion, phaseIsWorking, versionLine } from "./updatesText";

const BUSY = "An update operation is already running.";
const status = (change: Partial<UpdateStatus> = {}): UpdateStatus => ({
  phase: "idle",
  currentVersion: "0.4.0",
  availableVersion: null,
  notes: null,
  downloaded: 0,
  total: null,
  error: null,
  lastChecked: null,
  ...change,
});

describe("downloadPercent", () => {
  it.each([
    ["no total", 500, null, null],
    ["a total of 0", 500, 0, null],
    ["half of two million", 1_000_000, 2_000_000, 50],
    ["nothing yet", 0, 1000, 0],
    ["all of it", 1000, 1000, 100],
    // 0.5 % rounds up, 0.4999 % down.
    ["a half", 5, 1000, 1],
    ["just under a half", 4_999, 1_000_000, 0],
    ["99.5 %", 995, 1000, 100],
    ["more than announced", 3_000_000, 2_000_000, 100],
  ])("%s", (_, downloaded, total, percent) => {
    expect(downloadPercent(status({ phase: "downloading", downloaded, total }))).toBe(percent);
  });

  it("has none before any status", () => {
    expect(downloadPercent(null)).toBeNull();
  });
});

describe("messageLine", () => {
  // The phases of an operation outrank an offered version; the offer outranks "current".
  it.each<[string, UpdateStatus | null, string]>([
    ["no status yet", null, "Check for a newer version of kelvo."],
    ["idle", status(), "Check for a newer version of kelvo."],
    ["checking, with an offer", status({ phase: "checking", availableVersion: "0.5.0" }), "Checking for updates…"],
    ["available", status({ phase: "available", availableVersion: "0.5.0" }), "Version 0.5.0 is available."],
    ["current", status({ phase: "current" }), "You’re up to date."],
    ["error without an offer", status({ phase: "error", error: "x" }), "Check for a newer version of kelvo."],
    ["error with an offer", status({ phase: "error", availableVersion: "0.5.0" }), "Version 0.5.0 is available."],
    ["an empty offered version", status({ phase: "current", availableVersion: "" }), "You’re up to date."],
    ["downloading, no total", status({ phase: "downloading", downloaded: 9 }), "Downloading update…"],
    [
      "downloading, a total",
      status({ phase: "downloading", availableVersion: "0.5.0", downloaded: 1_000_000, total: 2_000_000 }),
      "Downloading update · 50%",
    ],
    ["downloading, a total of 0", status({ phase: "downloading", total: 0 }), "Downloading update…"],
    ["verifying", status({ phase: "verifying", availableVersion: "0.5.0" }), "Verifying the signed update…"],
    ["installing", status({ phase: "installing", availableVersion: "0.5.0" }), "Installing… kelvo will restart."],
  ])("%s", (_, given, text) => {
    expect(messageLine(given)).toBe(text);
  });
});

describe("the other lines", () => {
  it("names the running version once a status is known", () => {
    expect(versionLine(null)).toBe("kelvo ");
    expect(versionLine(status({ currentVersion: "0.4.0" }))).toBe("kelvo v0.4.0");
  });

  it("offers a version only when its text is not empty", () => {
    expect(offeredVersion(null)).toBeNull();
    expect(offeredVersion(status({ availableVersion: "" }))).toBeNull();
    expect(offeredVersion(status({ availableVersion: "1.0.0-rc.1" }))).toBe("1.0.0-rc.1");
  });

  it.each([
    ["the panel's own failure first", BUSY, "Network error: x", BUSY],
    ["else the status's", "", "Network error: x", "Network error: x"],
    ["none when both are empty", "", "", null],
    ["none when both are missing", "", null, null],
  ])("error: %s", (_, own, fromStatus, shown) => {
    expect(errorLine(own, status({ phase: "error", error: fromStatus }))).toBe(shown);
  });

  it("shows the panel's own failure before any status", () => {
    expect(errorLine("no such command", null)).toBe("no such command");
  });

  it.each<[UpdatePhase, boolean]>([
    ["idle", false],
    ["checking", true],
    ["available", false],
    ["current", false],
    ["error", false],
    ["downloading", true],
    ["verifying", true],
    ["installing", true],
  ])("phase %s is working: %s", (phase, working) => {
    expect(phaseIsWorking(status({ phase }))).toBe(working);
  });
});
