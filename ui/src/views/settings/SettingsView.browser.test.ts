// The settings form in Chromium: real fields, the browser's own constraint check, a fake native side.
import { mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { Settings } from "../../shared/types";
import { defaultSettings } from "./defaultSettings";
import SettingsView from "./SettingsView.svelte";

// A record unlike the defaults in every member, with a key the view does not know.
const loadedRecord = (): Settings & { futureKey: string } => ({
  hotkeys: { copy: "Ctrl+Alt+C", edit: "Ctrl+Alt+E", record: "Ctrl+Alt+R" },
  palette: ["#112233", "#445566", "#778899"],
  defaultColorIndex: 1,
  defaultWidth: 5,
  returnToSelect: true,
  retention: { days: 30, maxEntries: 50 },
  autostart: false,
  checkForUpdates: false,
  theme: "dark",
  recordKeystrokes: false,
  imageExport: { format: "jpeg", maxBytes: 2_500_000, quality: 70, maxDimension: 1000 },
  futureKey: "kept",
});

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// A macrotask: every promise chain started before it has run to its end.
const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });

let view: ReturnType<typeof mount> | undefined;
let target: HTMLElement | undefined;

afterEach(() => {
  vi.useRealTimers();
  if (view) unmount(view);
  target?.remove();
  view = target = undefined;
});

function start(fake: FakeTransport) {
  setTransport(fake);
  target = document.createElement("div");
  target.style.height = "700px";
  document.body.append(target);
  view = mount(SettingsView, { target });
  return fake;
}

async function open(onSave: (settings: unknown) => unknown = () => null) {
  const fake = start(
    new FakeTransport().reply("settings_get", () => loadedRecord()).reply("settings_set", (args) => onSave(args)),
  );
  await expect.element(page.getByRole("heading", { name: "Settings" })).toBeVisible();
  return fake;
}

const field = (label: string) => page.getByLabelText(label, { exact: true });
const input = (label: string) => field(label).element() as HTMLInputElement;
const saveButton = () => page.getByRole("button", { name: "Save" });
// The form's own status; the updates panel in the form has a status line too.
const saveStatusElement = () => target!.querySelector('.actions [role="status"]')!;
const saveStatus = () => page.elementLocator(saveStatusElement());
const statusText = () => saveStatusElement().textContent;
const sent = (fake: FakeTransport) => fake.argsOf("settings_set");

describe("loading", () => {
  it("shows only Loading… until the record arrives, then the record's values", async () => {
    const answer = deferred<Settings>();
    start(new FakeTransport().reply("settings_get", () => answer.promise));
    await nextTask();
    expect(target!.textContent!.trim()).toBe("Loading…");

    answer.resolve(loadedRecord());
    await expect.element(field("Copy")).toHaveValue("Ctrl+Alt+C");
    expect(input("Default width").value).toBe("5");
    expect(input("Max file size (MB)").value).toBe("2.5");
    expect(input("Max width or height (px)").value).toBe("1000");
    expect(page.getByRole("combobox").element()).toHaveProperty("value", "jpeg");
    expect(page.getByRole("checkbox", { name: "Return to Select after drawing a shape" }).element()).toHaveProperty(
      "checked",
      true,
    );
    expect(page.getByRole("checkbox", { name: "Automatically check for updates" }).element()).toHaveProperty(
      "checked",
      false,
    );
    const swatches = [1, 2, 3].map((n) => page.getByRole("button", { name: `Color ${n}` }).element());
    expect(swatches.map((s) => s.getAttribute("aria-pressed"))).toEqual(["false", "true", "false"]);
    expect(target!.querySelectorAll('input[type="color"]')).toHaveLength(3);
  });

  it("stays at Loading… when the record cannot be read", async () => {
    start(new FakeTransport().reply("settings_get", () => Promise.reject("no state")));
    await nextTask();
    await nextTask();
    expect(target!.textContent!.trim()).toBe("Loading…");
    expect(target!.querySelector("form")).toBeNull();
  });
});

describe("save", () => {
  it("sends exactly the edited record, unknown and hidden keys included", async () => {
    const fake = await open();
    await userEvent.fill(field("Copy"), "Ctrl+Alt+K");
    await userEvent.fill(field("Default width"), "16");
    await userEvent.fill(field("Max captures"), "10000");
    await userEvent.fill(field("Max file size (MB)"), "0.5");
    await userEvent.click(page.getByRole("checkbox", { name: "Launch at startup" }));

    // A swatch moves the active ring and saves nothing by itself.
    await userEvent.click(page.getByRole("button", { name: "Color 3" }));
    expect(page.getByRole("button", { name: "Color 3" }).element().getAttribute("aria-pressed")).toBe("true");
    expect(page.getByRole("button", { name: "Color 2" }).element().getAttribute("aria-pressed")).toBe("false");

    // A picker recolours its swatch at once.
    const picker = target!.querySelectorAll<HTMLInputElement>('input[type="color"]')[0]!;
    await userEvent.fill(picker, "#00ff00");
    expect(getComputedStyle(page.getByRole("button", { name: "Color 1" }).element()).backgroundColor).toBe(
      "rgb(0, 255, 0)",
    );

    // PNG has no quality: the field is disabled and its value goes back as it was.
    await userEvent.selectOptions(page.getByRole("combobox"), "png");
    expect(input("JPEG/WebP quality").disabled).toBe(true);
    expect(sent(fake)).toEqual([]);

    await userEvent.click(saveButton());
    await expect.element(saveStatus()).toHaveTextContent("Saved");
    const expected = loadedRecord();
    expected.hotkeys.copy = "Ctrl+Alt+K";
    expected.defaultWidth = 16;
    expected.retention.maxEntries = 10000;
    expected.imageExport.maxBytes = 500_000;
    expected.autostart = true;
    expected.defaultColorIndex = 2;
    expected.palette[0] = "#00ff00";
    expected.imageExport.format = "png";
    expect(sent(fake)).toEqual([{ settings: expected }]);
  });

  it("submits on Enter in a text field", async () => {
    const fake = await open();
    await userEvent.type(field("Edit"), "{Enter}");
    await expect.element(saveStatus()).toHaveTextContent("Saved");
    expect(sent(fake)).toEqual([{ settings: loadedRecord() }]);
  });

  it.each([
    ["succeeds", () => null, "Saved"],
    ["fails", () => Promise.reject("cannot write settings.json: Read-only file system (os error 30)"),
      "Error: cannot write settings.json: Read-only file system (os error 30)"],
  ])("shows the outcome when it %s, for 1.5 s after the answer", async (_, reply, shown) => {
    const answer = deferred<null>();
    const fake = await open(() => answer.promise.then(reply));
    await userEvent.fill(field("Copy"), "Ctrl+Alt+K");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });

    (saveButton().element() as HTMLButtonElement).click();
    await nextTask();
    expect(sent(fake)).toHaveLength(1);
    // The time counts from the answer, not from the click.
    vi.advanceTimersByTime(5000);
    answer.resolve(null);
    await nextTask();
    expect(statusText()).toBe(shown);
    vi.advanceTimersByTime(1499);
    expect(statusText()).toBe(shown);
    vi.advanceTimersByTime(1);
    await nextTask();
    expect(statusText()).toBe("");
    // A failed save keeps what the user typed.
    expect(input("Copy").value).toBe("Ctrl+Alt+K");
  });
});

describe("constraint check", () => {
  // Each row: the field, what the user types, and the member it sets (absent: the submit is refused).
  const cases: [string, string, ((s: Settings) => void)?][] = [
    ["Default width", "17"],
    ["Default width", "0"],
    ["Default width", "2.5"],
    ["Default width", ""],
    ["Default width", "16", (s) => (s.defaultWidth = 16)],
    ["Default width", "1", (s) => (s.defaultWidth = 1)],
    ["Keep captures for (days)", "366"],
    ["Keep captures for (days)", ""],
    ["Keep captures for (days)", "365", (s) => (s.retention.days = 365)],
    ["Max captures", "0"],
    ["Max captures", ""],
    ["JPEG/WebP quality", "101"],
    ["JPEG/WebP quality", ""],
    ["JPEG/WebP quality", "100", (s) => (s.imageExport.quality = 100)],
    ["Max width or height (px)", "1920"],
    ["Max width or height (px)", "-100"],
    ["Max width or height (px)", ""],
    ["Max width or height (px)", "0", (s) => (s.imageExport.maxDimension = 0)],
    ["Max width or height (px)", "1900", (s) => (s.imageExport.maxDimension = 1900)],
    ["Max width or height (px)", "2000", (s) => (s.imageExport.maxDimension = 2000)],
    ["Max file size (MB)", "2.3"],
    ["Max file size (MB)", "-0.5"],
    ["Max file size (MB)", "2.5", (s) => (s.imageExport.maxBytes = 2_500_000)],
    ["Max file size (MB)", "12", (s) => (s.imageExport.maxBytes = 12_000_000)],
    // An empty size field means no limit.
    ["Max file size (MB)", "", (s) => (s.imageExport.maxBytes = 0)],
  ];

  it.each(cases)("%s = %j", async (label, entry, change) => {
    const fake = await open();
    await userEvent.fill(field(label), entry);
    await userEvent.click(saveButton());

    if (change) {
      await expect.element(saveStatus()).toHaveTextContent("Saved");
      const expected = loadedRecord();
      change(expected);
      expect(sent(fake)).toEqual([{ settings: expected }]);
    } else {
      // The browser stops at the field with its own message; nothing reaches the native side.
      await expect.element(field(label)).toHaveFocus();
      expect(input(label).validity.valid).toBe(false);
      expect(input(label).validationMessage).not.toBe("");
      await nextTask();
      expect(sent(fake)).toEqual([]);
      expect(statusText()).toBe("");
    }
  });

  it("never sends null from an emptied field that was disabled afterwards", async () => {
    const fake = await open();
    await userEvent.fill(field("JPEG/WebP quality"), "");
    await userEvent.selectOptions(page.getByRole("combobox"), "png");
    await userEvent.click(saveButton());
    await expect.element(saveStatus()).toHaveTextContent("Saved");
    const expected = loadedRecord();
    expected.imageExport.format = "png";
    expect(sent(fake)).toEqual([{ settings: expected }]);
  });
});

describe("reset to defaults", () => {
  it("fills the form with the defaults, even emptied fields, and sends nothing until Save", async () => {
    const fake = await open();
    await userEvent.fill(field("Default width"), "");
    await userEvent.fill(field("Max file size (MB)"), "");
    await userEvent.click(page.getByRole("button", { name: "Reset to defaults" }));

    await expect.element(field("Copy")).toHaveValue("PrintScreen");
    expect(input("Default width").value).toBe("3");
    expect(input("Max file size (MB)").value).toBe("3");
    expect(input("Max width or height (px)").value).toBe("0");
    expect(page.getByRole("button", { name: "Color 1" }).element().getAttribute("aria-pressed")).toBe("true");
    expect(target!.querySelectorAll('input[type="color"]')).toHaveLength(8);
    expect(sent(fake)).toEqual([]);

    // Emptied again, the field already held the default's number: the reset still shows it.
    await userEvent.fill(field("Default width"), "");
    await userEvent.click(page.getByRole("button", { name: "Reset to defaults" }));
    await expect.element(field("Default width")).toHaveValue(3);

    await userEvent.click(saveButton());
    await expect.element(saveStatus()).toHaveTextContent("Saved");
    // The loaded record differs in every member, so each one was reset; its unknown key is gone.
    expect(sent(fake)).toEqual([{ settings: defaultSettings() }]);
  });
});

describe("updates section", () => {
  const HINT =
    "Checks on startup and every 6 hours. Updates install only when you choose. Save to apply this preference.";
  const offered = {
    phase: "available",
    currentVersion: "0.4.0",
    availableVersion: "0.5.0",
    notes: null,
    downloaded: 0,
    total: null,
    error: null,
    lastChecked: "2025-03-14T09:30:05+00:00",
  };
  const updatesFieldset = () =>
    [...target!.querySelectorAll("fieldset")].find((f) => f.querySelector("legend")?.textContent === "Updates")!;

  it("holds the legend, the panel, the check box and the hint, in that order", async () => {
    const fake = await open();
    await nextTask();
    expect(fake.argsOf("update_status")).toHaveLength(1);
    const children = [...updatesFieldset().children];
    expect(children.map((c) => c.tagName)).toEqual(["LEGEND", "DIV", "LABEL", "P"]);
    expect(children[1]!.getAttribute("aria-busy")).toBe("false");
    expect(children[1]!.querySelector('[role="status"]')!.textContent).toBe("Check for a newer version of kelvo.");
    expect(children[2]!.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(children[2]!.textContent!.trim()).toBe("Automatically check for updates");
    expect(children[3]!.textContent).toBe(HINT);
  });

  it("sends the check box's state with the record", async () => {
    const fake = await open();
    const box = page.getByRole("checkbox", { name: "Automatically check for updates" });
    await userEvent.click(box);
    await expect.element(box).toBeChecked();
    expect(sent(fake)).toEqual([]);
    await userEvent.click(saveButton());
    await expect.element(saveStatus()).toHaveTextContent("Saved");
    expect(sent(fake)).toEqual([{ settings: { ...loadedRecord(), checkForUpdates: true } }]);
  });

  it("runs the panel's commands without submitting the form", async () => {
    const fake = await open();
    fake
      .reply("update_status", () => offered)
      .reply("check_for_updates", () => offered)
      .reply("install_update", () => Promise.reject("An update operation is already running."));
    // The panel asked before these replies were set; an event brings the offer.
    globalThis.__KELVO__!.dispatch({ event: "update-status", payload: offered });
    const check = page.getByRole("button", { name: "Check for updates" });
    const install = page.getByRole("button", { name: "Install and restart" });
    await expect.element(install).toBeEnabled();
    const types = [check, install].map((button) => button.element().getAttribute("type"));
    expect(types).toEqual(["button", "button"]);

    await userEvent.click(check);
    await userEvent.click(install);
    await expect.element(page.getByRole("alert")).toHaveTextContent("An update operation is already running.");
    await nextTask();
    expect(fake.argsOf("check_for_updates")).toHaveLength(1);
    expect(fake.argsOf("install_update")).toHaveLength(1);
    expect(sent(fake)).toEqual([]);
    expect(statusText()).toBe("");
  });
});

describe("layout", () => {
  // The window is 520 px wide; the widest desktop font the view meets is the test's as well.
  it("shows the text of every list choice, field and button whole in a 520 px window", async () => {
    await open();
    target!.style.width = "520px";
    const ctx = document.createElement("canvas").getContext("2d")!;
    const textWidth = (el: Element, text: string) => {
      const css = getComputedStyle(el);
      ctx.font = `${css.fontWeight} ${css.fontSize} ${css.fontFamily}`;
      return ctx.measureText(text).width;
    };
    const contentWidth = (el: HTMLElement) => {
      const css = getComputedStyle(el);
      return el.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
    };
    const format = target!.querySelector("select")!;
    const longest = [...format.options].map((o) => o.text).sort((a, b) => b.length - a.length)[0]!;
    expect(longest).toBe("Auto (PNG, or JPEG if too large)");
    expect(textWidth(format, longest)).toBeLessThanOrEqual(contentWidth(format));
    for (const el of target!.querySelectorAll<HTMLInputElement>('input[type="text"], input[type="number"]'))
      expect(textWidth(el, el.value), el.value).toBeLessThanOrEqual(contentWidth(el));
    for (const el of target!.querySelectorAll<HTMLElement>("button, .row > span, label.check > span"))
      expect(el.scrollWidth, el.textContent!).toBeLessThanOrEqual(el.clientWidth);
    // Every control stays inside the form.
    const form = target!.querySelector("form")!.getBoundingClientRect();
    for (const el of target!.querySelectorAll("input, select, button"))
      expect(el.getBoundingClientRect().right, el.outerHTML.slice(0, 60)).toBeLessThanOrEqual(form.right);
  });
});
