// The updates window in Chromium over a fake native side: what the panel shows in each phase,
// what its buttons do, and how the window lays it out.
import "../../style.css";
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import { page, userEvent } from "vitest/browser";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { UpdateStatus } from "../../shared/types";
import { selectView } from "../../selectView";

const MUTED = "rgb(110, 110, 115)";
const ACCENT = "rgb(0, 122, 255)";
const ERROR_RED = "rgb(228, 72, 72)";
const HINT =
  "Close open annotation editors first. Installation restarts kelvo; your saved captures and settings are kept.";
const CHECK = "Check for updates";
const INSTALL = "Install and restart";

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
const NOTES = "Faster capture.\n\n- Fixes the tray menu.";
const offered = (change: Partial<UpdateStatus> = {}) =>
  status({
    phase: "available",
    availableVersion: "0.5.0",
    notes: NOTES,
    lastChecked: "2025-03-14T09:30:05+00:00",
    ...change,
  });

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flushSync();
};

const deliver = (payload: UpdateStatus) => {
  globalThis.__KELVO__!.dispatch({ event: "update-status", payload });
  flushSync();
};

let mounted: { component: object; host: HTMLElement } | null = null;
afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

/** Mounts the updates window's page, in the window's inner size. */
async function open(fake: FakeTransport) {
  setTransport(fake);
  const host = document.createElement("div");
  host.style.cssText = "width: 480px; height: 320px";
  document.body.append(host);
  const { component, props } = selectView("?win=updates");
  mounted = { component: mount(component, { target: host, props }), host };
  await settle();
  const q = <E extends HTMLElement = HTMLElement>(selector: string) => host.querySelector<E>(selector);
  const button = (name: string) => page.getByRole("button", { name, exact: true });
  return { fake, host, q, button };
}

/** Everything the panel shows, in one record. */
function shown(host: HTMLElement) {
  const panel = host.querySelector<HTMLElement>("[aria-busy]")!;
  const progress = panel.querySelector("progress");
  return {
    busy: panel.getAttribute("aria-busy"),
    version: panel.querySelector(".version")!.textContent,
    message: panel.querySelector('[role="status"]')!.textContent,
    progress: progress && {
      max: progress.max,
      value: progress.getAttribute("value"),
      indeterminate: progress.matches(":indeterminate"),
      label: progress.getAttribute("aria-label"),
    },
    notes: panel.querySelector(".notes")?.textContent ?? null,
    alert: panel.querySelector('[role="alert"]')?.textContent ?? null,
    buttons: [...panel.querySelectorAll("button")].map((b) => [b.textContent, b.disabled ? "disabled" : "enabled"]),
    hint: panel.querySelector(".hint")?.textContent ?? null,
  };
}

const checkOnly = (state: string) => [[CHECK, state]];
const both = (state: string) => [
  [CHECK, state],
  [INSTALL, state],
];

describe("phases", () => {
  it("shows the bare panel until the first status, then the running version", async () => {
    const answer = deferred<UpdateStatus>();
    const view = await open(new FakeTransport().reply("update_status", () => answer.promise));
    expect(view.fake.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "update_status"]);
    expect(shown(view.host)).toEqual({
      busy: "false",
      version: "kelvo ",
      message: "Check for a newer version of kelvo.",
      progress: null,
      notes: null,
      alert: null,
      buttons: checkOnly("enabled"),
      hint: null,
    });
    answer.resolve(status());
    await settle();
    expect(shown(view.host)).toMatchObject({ version: "kelvo v0.4.0", message: "Check for a newer version of kelvo." });
  });

  const bar = (value: string | null) => ({
    max: 100,
    value,
    indeterminate: value === null,
    label: "Update download progress",
  });
  const failed = "Download request failed with status: 404 Not Found";
  // While a version is offered, its notes and the install hint stand in every phase.
  const OFFER = { notes: NOTES, hint: HINT };
  it.each<[string, UpdateStatus, Partial<ReturnType<typeof shown>>]>([
    [
      "idle",
      status(),
      { busy: "false", message: "Check for a newer version of kelvo.", buttons: checkOnly("enabled") },
    ],
    [
      "checking",
      status({ phase: "checking" }),
      { busy: "true", message: "Checking for updates…", buttons: checkOnly("disabled") },
    ],
    [
      "available",
      offered(),
      { busy: "false", message: "Version 0.5.0 is available.", ...OFFER, buttons: both("enabled") },
    ],
    [
      "current",
      status({ phase: "current" }),
      { busy: "false", message: "You’re up to date.", buttons: checkOnly("enabled") },
    ],
    [
      "downloading with a total",
      offered({ phase: "downloading", downloaded: 1_000_000, total: 2_000_000 }),
      { busy: "true", message: "Downloading update · 50%", progress: bar("50"), ...OFFER, buttons: both("disabled") },
    ],
    [
      "downloading past its total",
      offered({ phase: "downloading", downloaded: 2_500_000, total: 2_000_000 }),
      { message: "Downloading update · 100%", progress: bar("100"), ...OFFER },
    ],
    [
      "downloading without a total",
      offered({ phase: "downloading", downloaded: 1_000_000 }),
      { busy: "true", message: "Downloading update…", progress: bar(null), ...OFFER, buttons: both("disabled") },
    ],
    [
      "verifying",
      offered({ phase: "verifying", downloaded: 2_000_000, total: 2_000_000 }),
      { busy: "true", message: "Verifying the signed update…", ...OFFER, buttons: both("disabled") },
    ],
    [
      "installing",
      offered({ phase: "installing" }),
      { busy: "true", message: "Installing… kelvo will restart.", ...OFFER, buttons: both("disabled") },
    ],
    [
      "error with an offer",
      offered({ phase: "error", error: failed }),
      { busy: "false", message: "Version 0.5.0 is available.", alert: failed, ...OFFER, buttons: both("enabled") },
    ],
    [
      "error without an offer",
      status({ phase: "error", error: "Network error: Could not resolve host: example.invalid" }),
      {
        message: "Check for a newer version of kelvo.",
        alert: "Network error: Could not resolve host: example.invalid",
        buttons: checkOnly("enabled"),
        hint: null,
      },
    ],
  ])("%s", async (_, given, expected) => {
    const view = await open(new FakeTransport().reply("update_status", () => status()));
    deliver(given);
    const defaults = { version: "kelvo v0.4.0", progress: null, notes: null, alert: null, hint: null };
    expect(shown(view.host)).toMatchObject({ ...defaults, ...expected });
  });

  it("keeps the notes' line breaks and scrolls them beyond 100 px", async () => {
    const long = Array.from({ length: 30 }, (_, i) => `Change ${i + 1}`).join("\n");
    const view = await open(new FakeTransport().reply("update_status", () => offered({ notes: long })));
    const notes = view.q(".notes")!;
    expect(notes.innerText.split("\n")).toHaveLength(30);
    expect(notes.clientHeight).toBeLessThanOrEqual(100);
    expect(notes.scrollHeight).toBeGreaterThan(notes.clientHeight);
    expect(getComputedStyle(notes).overflowY).toBe("auto");
  });

  it("shows notes that look like markup as text", async () => {
    const view = await open(new FakeTransport().reply("update_status", () => offered({ notes: "<b>bold</b> & more" })));
    expect(view.q(".notes")!.textContent).toBe("<b>bold</b> & more");
    expect(view.q(".notes b")).toBeNull();
  });
});

describe("buttons", () => {
  it("checks once per press, disabled until the reply, which the panel shows", async () => {
    const reply = deferred<UpdateStatus>();
    const view = await open(
      new FakeTransport().reply("update_status", () => status()).reply("check_for_updates", () => reply.promise),
    );
    await view.button(CHECK).click();
    await expect.element(view.button(CHECK)).toBeDisabled();
    expect(shown(view.host).busy).toBe("true");
    expect(view.fake.argsOf("check_for_updates")).toEqual([undefined]);

    reply.resolve(offered());
    await expect.element(view.button(INSTALL)).toBeEnabled();
    await expect.element(view.button(CHECK)).toBeEnabled();
    expect(shown(view.host).message).toBe("Version 0.5.0 is available.");
  });

  it("shows a refused command's text, cleared by the next press", async () => {
    const busy = "An update operation is already running.";
    const fake = new FakeTransport()
      .reply("update_status", () => offered())
      .reply("install_update", () => Promise.reject(busy));
    const view = await open(fake);
    await view.button(INSTALL).click();
    await expect.element(page.getByRole("alert")).toHaveTextContent(busy);
    await expect.element(view.button(INSTALL)).toBeEnabled();

    const reply = deferred<UpdateStatus>();
    fake.reply("check_for_updates", () => reply.promise);
    await view.button(CHECK).click();
    await settle();
    expect(shown(view.host).alert).toBeNull();
    reply.resolve(offered({ phase: "current", availableVersion: null, notes: null }));
    await expect.element(page.getByRole("status")).toHaveTextContent("You’re up to date.");
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "plugin:event|listen",
      "update_status",
      "install_update",
      "check_for_updates",
    ]);
  });

  it("follows the install only through the events", async () => {
    const never = deferred<null>();
    const view = await open(
      new FakeTransport().reply("update_status", () => offered()).reply("install_update", () => never.promise),
    );
    await view.button(INSTALL).click();
    await expect.element(view.button(INSTALL)).toBeDisabled();
    expect(shown(view.host).message).toBe("Version 0.5.0 is available.");
    deliver(offered({ phase: "downloading", downloaded: 512, total: 1024 }));
    expect(shown(view.host).message).toBe("Downloading update · 50%");
    deliver(offered({ phase: "installing", downloaded: 1024, total: 1024 }));
    expect(shown(view.host)).toMatchObject({ message: "Installing… kelvo will restart.", buttons: both("disabled") });
  });
});

describe("look", () => {
  it("styles the panel and lays out the window", async () => {
    const longError = offered({ phase: "error", error: "x".repeat(300) });
    const view = await open(new FakeTransport().reply("update_status", () => longError));
    const style = (selector: string) => getComputedStyle(view.q(selector)!);
    const panel = style("[aria-busy]");
    expect([panel.display, panel.flexDirection, panel.rowGap]).toEqual(["flex", "column", "9px"]);
    expect(style(".version").fontWeight).toBe("600");
    for (const selector of ['[role="status"]', ".notes", ".hint"]) {
      const { color, fontSize, marginTop } = style(selector);
      expect([color, fontSize, marginTop]).toEqual([MUTED, "12px", "0px"]);
    }
    expect(style(".notes").whiteSpace).toBe("pre-wrap");
    // A long word wraps inside the window instead of widening it.
    const alert = view.q('[role="alert"]')!;
    expect([style('[role="alert"]').color, style('[role="alert"]').fontSize]).toEqual([ERROR_RED, "12px"]);
    expect(alert.scrollWidth).toBeLessThanOrEqual(alert.clientWidth);

    const check = getComputedStyle(view.button(CHECK).element());
    expect([check.borderRadius, check.padding, check.fontSize, check.cursor]).toEqual([
      "7px",
      "7px 12px",
      "12px",
      "pointer",
    ]);
    expect(check.backgroundColor).toBe("rgba(0, 0, 0, 0.06)");
    const install = getComputedStyle(view.button(INSTALL).element());
    expect([install.backgroundColor, install.color]).toEqual([ACCENT, "rgb(255, 255, 255)"]);
    const row = style(".buttons");
    expect([row.flexWrap, row.columnGap]).toEqual(["wrap", "8px"]);

    deliver(offered({ phase: "downloading", downloaded: 1, total: 4 }));
    const disabled = getComputedStyle(view.button(CHECK).element());
    expect([disabled.opacity, disabled.cursor]).toEqual(["0.5", "wait"]);
    const width = (selector: string) => view.q(selector)!.getBoundingClientRect().width;
    expect(width("progress")).toBe(width("[aria-busy]"));
    expect(style("progress").accentColor).toBe(ACCENT);

    const main = view.q("main")!;
    const heading = page.getByRole("heading", { name: "Updates", level: 1 });
    await expect.element(heading).toBeVisible();
    const h1 = getComputedStyle(heading.element());
    expect([h1.fontSize, h1.marginTop, h1.marginBottom]).toEqual(["20px", "0px", "22px"]);
    expect(main.firstElementChild).toBe(heading.element());
    expect(heading.element().nextElementSibling).toBe(view.q("[aria-busy]"));
    const m = getComputedStyle(main);
    expect([m.padding, m.overflowY, m.boxSizing]).toEqual(["22px 24px", "auto", "border-box"]);
    expect(main.getBoundingClientRect().height).toBe(320);
  });
});
