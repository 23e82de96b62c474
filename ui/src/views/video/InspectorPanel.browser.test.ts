// The inspector mounted on a real video editor controller over a fixture recording, with a fake
// tracker: each control group's commit and label, undo moving the controls back, one history
// step per slider drag, and the selection's tracking, retry and time span.
import { flushSync, mount, unmount } from "svelte";
import "../../style.css";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AnnotationDoc, BoxShape, Shape, VideoSettings } from "../../shared/editor/annotationModel";
import { currentNode } from "../../shared/editor/historyTree";
import { waitUntil } from "../../shared/testing/waitUntil";
import InspectorPanel from "./InspectorPanel.svelte";
import { emptyRecordingEvents, type KeyEvent } from "./timeWarp";
import { MODEL_LOAD_FAILURE_PREFIX, type TrackingCommands } from "./trackingClient.svelte";
import { VideoEditorController } from "./videoEditorController.svelte";
import type { VideoProject } from "./videoEditorSession";
import { defaultVideoSettings } from "./videoSettings";

const D = 10_000;
const PROJECT: VideoProject = {
  id: "20250314-093005-042",
  masterPath: "/data/recordings/20250314-093005-042.master.mp4",
  posterPath: "/data/recordings/20250314-093005-042.png",
  width: 640,
  height: 480,
  durationMs: D,
  eventsJson: "{}",
  editJson: null,
};
const style = { color: "#FF3B30", width: 3, opacity: 1, hidden: false };
const box = (id: string, kind: "rect" | "ellipse", over: Partial<BoxShape> = {}): BoxShape => ({
  id, kind, x: 100, y: 200, w: 64, h: 48, ...style, ...over,
});
const followed = { anchor: 1500, time: { start: 1000, end: 5000 } };
const keyEvent: KeyEvent = { t: 1000, key: "A", text: "a", ctrl: false, alt: false, shift: false, win: false, repeat: false };

interface TrackCall {
  key: string;
  resolve: (answer: unknown) => void;
  reject: (error: Error) => void;
}

let cleanups: (() => void)[] = [];

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  while (cleanups.length) cleanups.pop()!();
});

function open(options: { shapes?: Shape[]; video?: Partial<VideoSettings>; keys?: KeyEvent[]; input?: boolean } = {}) {
  const calls: TrackCall[] = [];
  const commands: TrackingCommands = {
    videoTrack: (_id: string, key: string) => new Promise((resolve, reject) => calls.push({ key, resolve, reject })),
    videoTrackCancel: async () => null,
  };
  const events = { ...emptyRecordingEvents(640, 480, D), keys: options.keys ?? [keyEvent], input: options.input ?? true };
  const controller = new VideoEditorController(PROJECT, events, { commands });
  const doc: AnnotationDoc = {
    version: 1,
    background: { path: PROJECT.posterPath, width: 640, height: 480 },
    shapes: options.shapes ?? [],
    markerOrder: [],
    video: { ...defaultVideoSettings(D), ...options.video },
  };
  controller.load({ doc, history: null, tracks: {} });

  const host = document.createElement("div");
  host.style.cssText = "display: flex; height: 700px";
  document.body.append(host);
  const component = mount(InspectorPanel, { target: host, props: { controller } });
  cleanups.push(() => {
    unmount(component);
    host.remove();
  });
  flushSync();

  const { editor } = controller;
  const section = (name: string) => host.querySelector<HTMLElement>(`section[aria-label="${name}"]`);
  const checkBox = (text: string) =>
    [...host.querySelectorAll<HTMLLabelElement>("label.check")]
      .find((l) => l.textContent!.trim() === text)
      ?.querySelector("input") ?? null;
  const toggle = (name: string) => host.querySelector<HTMLInputElement>(`input[role="switch"][aria-label="${name}"]`);
  const group = (name: string) => host.querySelector<HTMLElement>(`[role="group"][aria-label="${name}"]`);
  const option = (name: string, text: string) =>
    [...(group(name)?.querySelectorAll("button") ?? [])].find((b) => b.textContent!.trim() === text) ?? null;
  const pressed = (name: string) =>
    [...group(name)!.querySelectorAll("button")].filter((b) => b.ariaPressed === "true").map((b) => b.textContent!.trim());
  const button = (text: string) =>
    [...host.querySelectorAll("button")].find((b) => b.textContent!.trim() === text) ?? null;
  const slider = (sectionName: string) => section(sectionName)!.querySelector<HTMLInputElement>('input[type="range"]');
  const text = (el: Element | null) => el?.textContent!.replace(/\s+/g, " ").trim();
  const notes = (sectionName: string) => [...section(sectionName)!.querySelectorAll(".note")].map(text);
  const label = () => currentNode(editor.history).label;
  const steps = () => editor.history.nodes.size;
  const select = (...ids: string[]) => {
    for (const id of ids) editor.selection.add(id);
    flushSync();
  };
  return { controller, editor, host, calls, section, checkBox, toggle, group, option, pressed, button, slider, text, notes, label, steps, select };
}

function click(el: HTMLElement | null) {
  expect(el).not.toBeNull();
  el!.click();
  flushSync();
}

function slide(input: HTMLInputElement, value: number) {
  input.value = String(value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

type Group = "cursor" | "clicks" | "keys" | "speed" | "tracking";
const member = (settings: VideoSettings, group: Group, name: string) =>
  (settings[group] as unknown as Record<string, unknown>)[name];

describe("on/off settings", () => {
  it.each([
    ["switch", "Show cursor", "cursor", "show", "Cursor off"],
    ["check", "Hide when idle", "cursor", "hideWhenIdle", "Hide idle cursor off"],
    ["check", "Motion trail", "cursor", "trail", "Cursor trail on"],
    ["switch", "Show clicks", "clicks", "show", "Click highlights off"],
    ["switch", "Show keystrokes", "keys", "show", "Keystrokes off"],
    ["check", "Fast-forward when nothing changes", "speed", "idle", "Fast-forward idle off"],
    ["check", "Accelerate typing", "speed", "typing", "Typing acceleration off"],
    ["check", "Show speed badge", "speed", "showBadge", "Speed badge off"],
    ["check", "New annotations follow content", "tracking", "auto", "Motion tracking off"],
  ] as const)("%s %s flips %s.%s as one step labelled %s; undo and redo move it", (kind, name, group, key, stepLabel) => {
    const m = open();
    const control = () => (kind === "switch" ? m.toggle(name) : m.checkBox(name))!;
    const before = member(m.controller.settings, group, key);
    expect(control().checked).toBe(before);
    const steps = m.steps();

    click(control());
    expect(member(m.controller.settings, group, key)).toBe(!before);
    expect([m.steps(), m.label()]).toEqual([steps + 1, stepLabel]);
    expect(control().checked).toBe(!before);

    m.editor.undo();
    flushSync();
    expect(control().checked).toBe(before);
    m.editor.redo();
    flushSync();
    expect(control().checked).toBe(!before);
    // The label's last word follows the new state.
    click(control());
    expect(m.label()).toBe(stepLabel.replace(/(on|off)$/, (w) => (w === "on" ? "off" : "on")));
  });

  it("a switch or check box that is off hides the controls it governs", () => {
    const m = open();
    expect([m.slider("Cursor"), m.group("Cursor smoothing"), m.checkBox("Motion trail")].every(Boolean)).toBe(true);
    click(m.toggle("Show cursor"));
    expect([m.slider("Cursor"), m.group("Cursor smoothing"), m.checkBox("Hide when idle"), m.checkBox("Motion trail")]).toEqual([
      null, null, null, null,
    ]);
    click(m.toggle("Show clicks"));
    expect([m.slider("Click highlights"), m.button("Left click color #FF3B30")]).toEqual([null, null]);
    click(m.toggle("Show keystrokes"));
    expect([m.group("Which keys"), m.group("Keystroke position"), m.slider("Keystrokes")]).toEqual([null, null, null]);
    expect(m.group("Idle speed")).not.toBeNull();
    click(m.checkBox("Fast-forward when nothing changes"));
    expect(m.group("Idle speed")).toBeNull();
  });
});

describe("choices", () => {
  it.each([
    ["Cursor smoothing", "Smooth", "Silky", "cursor", "smoothing", "silky", "Cursor silky"],
    ["Which keys", "Shortcuts", "All keys", "keys", "mode", "all", "Show all keys"],
    ["Keystroke position", "Bottom", "Top", "keys", "position", "top", "Keystrokes at top"],
    ["Idle speed", "8×", "4×", "speed", "idleSpeed", 4, "Idle speed 4×"],
  ] as const)("%s: %s → %s sets %s.%s as one step", (name, from, to, group, key, value, stepLabel) => {
    const m = open();
    expect(m.pressed(name)).toEqual([from]);
    const steps = m.steps();
    click(m.option(name, to));
    expect(member(m.controller.settings, group, key)).toBe(value);
    expect([m.steps(), m.label(), m.pressed(name)]).toEqual([steps + 1, stepLabel, [to]]);
    m.editor.undo();
    flushSync();
    expect(m.pressed(name)).toEqual([from]);
  });

  it("choosing the active smoothing adds no history step", () => {
    const m = open();
    const history = m.editor.history;
    click(m.option("Cursor smoothing", "Smooth"));
    expect(m.editor.history.nodes.size).toBe(history.nodes.size);
    expect(m.editor.history.currentId).toBe(history.currentId);
  });

  it("warns in orange while all keys are shown", () => {
    const warning = "Shows everything typed, including passwords. Check before sharing.";
    const m = open();
    expect(m.notes("Keystrokes")).not.toContain(warning);
    click(m.option("Which keys", "All keys"));
    const note = [...m.section("Keystrokes")!.querySelectorAll(".note")].find((n) => m.text(n) === warning)!;
    expect(getComputedStyle(note).color).toBe("rgb(255, 149, 0)");
  });
});

describe("sliders", () => {
  it("one cursor size drag from 1.5 to 2.5 is one step labelled with its last value", () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_000_000 });
    const m = open();
    const input = m.slider("Cursor")!;
    const shown = () => m.text(m.section("Cursor")!.querySelector(".num"));
    expect([input.min, input.max, input.step, input.value, shown()]).toEqual(["0.75", "3", "0.25", "1.5", "1.5×"]);
    const steps = m.steps();
    for (const size of [1.75, 2, 2.25, 2.5]) {
      vi.advanceTimersByTime(300);
      slide(input, size);
    }
    expect([m.steps(), m.label(), m.controller.settings.cursor.size, shown()]).toEqual([steps + 1, "Cursor size 2.5×", 2.5, "2.5×"]);

    // A pause longer than the coalescing window starts a new step.
    vi.advanceTimersByTime(900);
    slide(input, 2.75);
    expect([m.steps(), m.label()]).toEqual([steps + 2, "Cursor size 2.75×"]);
    m.editor.undo();
    m.editor.undo();
    flushSync();
    expect([m.controller.settings.cursor.size, input.value, shown()]).toEqual([1.5, "1.5", "1.5×"]);
  });

  it.each([
    ["Click highlights", "clicks", "12", "64", "28", "Click size"],
    ["Keystrokes", "keys", "14", "44", "22", "Keystroke size"],
  ] as const)("%s size (%s): a drag is one step", (name, group, min, max, value, stepLabel) => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_000_000 });
    const m = open();
    const input = m.slider(name)!;
    expect([input.min, input.max, input.step, input.value]).toEqual([min, max, "2", value]);
    const steps = m.steps();
    for (const size of [30, 34, 40]) {
      vi.advanceTimersByTime(200);
      slide(input, size);
    }
    expect([m.steps(), m.label(), m.controller.settings[group].size]).toEqual([steps + 1, stepLabel, 40]);
    expect(m.text(m.section(name)!.querySelector(".num"))).toBe("40");
  });

  it("inputs of two sliders in quick succession make two steps", () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_000_000 });
    const m = open();
    const steps = m.steps();
    slide(m.slider("Cursor")!, 2);
    vi.advanceTimersByTime(100);
    slide(m.slider("Keystrokes")!, 30);
    expect(m.steps()).toBe(steps + 2);
    expect([m.controller.settings.cursor.size, m.controller.settings.keys.size]).toEqual([2, 30]);
  });
});

describe("click colours", () => {
  it("marks the palette colour equal to the stored one in any case, and a swatch sets its row's member", () => {
    const m = open({ video: { clicks: { show: true, leftColor: "#007AFF", rightColor: "#ff9500", size: 28 } } });
    const marked = () =>
      [...m.section("Click highlights")!.querySelectorAll<HTMLButtonElement>(".swatch")]
        .filter((b) => b.ariaPressed === "true")
        .map((b) => b.ariaLabel);
    expect(marked()).toEqual(["Left click color #007AFF", "Right click color #FF9500"]);
    const swatch = m.section("Click highlights")!.querySelector<HTMLButtonElement>('[aria-label="Left click color #34C759"]')!;
    click(swatch);
    expect([m.controller.settings.clicks.leftColor, m.controller.settings.clicks.rightColor, m.label()]).toEqual([
      "#34C759", "#ff9500", "Left click color",
    ]);
    expect(marked()).toEqual(["Left click color #34C759", "Right click color #FF9500"]);
    const look = (b: Element) => {
      const c = getComputedStyle(b);
      return [c.width, c.height, c.borderRadius, c.outlineStyle === "none" ? "none" : `${c.outlineStyle} ${c.outlineWidth}`];
    };
    expect(look(swatch)).toEqual(["16px", "16px", "50%", "solid 2px"]);
    expect(look(m.section("Click highlights")!.querySelector('[aria-label="Left click color #007AFF"]')!)).toEqual([
      "16px", "16px", "50%", "none",
    ]);
  });
});

describe("a recording without clicks and keys", () => {
  it("offers no click or keystroke effects and says why; one with them offers both", () => {
    const without = open({ input: false, keys: [] });
    expect(without.section("Click highlights")).toBeNull();
    expect(without.section("Keystrokes")).toBeNull();
    expect(without.notes("Clicks and keystrokes")).toEqual([
      "This desktop does not let kelvo see clicks or key presses, so this recording has none to show.",
    ]);
    const usual = open();
    expect(usual.section("Click highlights")).not.toBeNull();
    expect(usual.section("Keystrokes")).not.toBeNull();
    expect(usual.section("Clicks and keystrokes")).toBeNull();
  });
});

describe("keystrokes note and trim", () => {
  it("notes a recording without key presses", () => {
    const note = "No key presses were recorded.";
    expect(open({ keys: [] }).notes("Keystrokes")).toContain(note);
    expect(open().notes("Keystrokes")).not.toContain(note);
  });

  it("shows the kept range, and Reset trim only while trimmed; it restores the whole recording", () => {
    const m = open();
    const hint = " · drag the yellow handles, or Alt+I / Alt+O";
    expect(m.notes("Trim")).toEqual([`0:00.0 – 0:10.0${hint}`]);
    expect(m.button("Reset trim")).toBeNull();
    m.editor.commit([{ type: "video", key: "trim", patch: { start: 2000, end: 7500 } }], "Trim", true);
    flushSync();
    expect(m.notes("Trim")).toEqual([`0:02.0 – 0:07.5${hint}`]);
    click(m.button("Reset trim"));
    expect([m.controller.settings.trim, m.label()]).toEqual([{ start: 0, end: D }, "Reset trim"]);
    expect(m.button("Reset trim")).toBeNull();
  });
});

describe("the selection", () => {
  it("shows only while a stored shape is selected, headed by its kind or the count", () => {
    // Shown from 6 s on: not in the view at the playhead, but selected in the stored document.
    const later = box("later", "rect", { time: { start: 6000, end: 9000 } });
    const m = open({ shapes: [later, box("e", "ellipse")] });
    expect(m.section("Selection")).toBeNull();
    m.select("later");
    expect(m.text(m.section("Selection")!.querySelector("h3"))).toBe("Rectangle");
    expect(m.notes("Selection")).toContain("On screen 0:06.0 – 0:09.0");
    m.select("e");
    expect(m.text(m.section("Selection")!.querySelector("h3"))).toBe("2 annotations");
    expect(m.notes("Selection").some((n) => n!.startsWith("On screen"))).toBe(false);
    m.editor.selection.clear();
    flushSync();
    expect(m.section("Selection")).toBeNull();
  });

  it("follow content and the tracking subject commit one replace per changed shape", () => {
    const objectNote = "Enclose the subject closely. Follows changes in pose and size.";
    const m = open({ shapes: [box("e", "ellipse", followed), box("r", "rect", followed)] });
    // The editor keeps only shapes shown at the playhead selected across a commit.
    m.controller.seek(2000);
    m.select("e", "r");
    const follow = m.checkBox("Follow content (motion tracking)")!;
    expect(follow.checked).toBe(true);
    // An ellipse tracks an object, a rectangle the screen: neither choice holds for both.
    expect(m.pressed("Tracking subject")).toEqual([]);
    expect(m.notes("Selection")).toContain(objectNote);

    click(m.option("Tracking subject", "Text / screen"));
    expect([m.label(), m.pressed("Tracking subject")]).toEqual(["Track text / screen", ["Text / screen"]]);
    expect(currentNode(m.editor.history).ops.map((op) => op.type === "replace" && op.id)).toEqual(["e"]);
    expect(m.notes("Selection")).not.toContain(objectNote);
    click(m.option("Tracking subject", "Object"));
    expect(m.editor.baseDoc.shapes.map((s) => s.trackingMode)).toEqual(["object", "object"]);
    expect(m.label()).toBe("Track object");

    click(follow);
    expect([m.label(), follow.checked, m.group("Tracking subject")]).toEqual(["Stop following content", false, null]);
    expect(m.editor.baseDoc.shapes.map((s) => s.track)).toEqual([false, false]);
    click(follow);
    expect([m.label(), follow.checked]).toEqual(["Follow content", true]);
    m.editor.undo();
    flushSync();
    expect(follow.checked).toBe(false);
  });

  it("tracking status: pending, failed with a Retry that asks again, then following", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = open({ shapes: [box("r", "rect", followed), box("plain", "rect")] });
    m.select("plain");
    expect(m.section("Selection")!.querySelector(".status")).toBeNull();
    m.select("r");
    const status = () => m.text(m.section("Selection")!.querySelector(".status"));
    m.controller.syncTracks();
    flushSync();
    expect(status()).toBe("Tracking…");

    m.calls[0]!.reject(new Error("the tracker stopped"));
    await waitUntil(() => expect(status()).toBe("Tracking failed. Retry"));
    expect(warn).toHaveBeenCalledOnce();
    click(m.button("Retry"));
    expect(m.calls.map((c) => c.key)).toEqual([m.calls[0]!.key, m.calls[0]!.key]);
    expect(m.controller.failedTracks.size).toBe(0);
    expect(status()).toBe("Tracking…");

    m.calls[1]!.resolve({ samples: [0, 0, 0, 1, 1, 1] });
    await waitUntil(() => expect(status()).toBe("Following the content under it"));
  });

  it("a Retry that cannot help while the tracker's models are missing shows the stored error in its place", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = open({ shapes: [box("r", "rect", followed)] });
    m.select("r");
    m.controller.syncTracks();
    const error = `${MODEL_LOAD_FAILURE_PREFIX}the model file /usr/share/kelvo/tracker.onnx is missing`;
    m.calls[0]!.reject(new Error(error));
    const status = () => m.text(m.section("Selection")!.querySelector(".status"));
    await waitUntil(() => expect(status()).toBe("Tracking failed. Retry"));

    click(m.button("Retry"));
    expect(status()).toBe(`Tracking failed. ${error}`);
    expect(m.button("Retry")).toBeNull();
    expect(m.calls).toHaveLength(1);
    expect([...m.controller.failedTracks]).toEqual([m.calls[0]!.key]);
    expect(warn).toHaveBeenCalledOnce();
  });

  it("start and end at the playhead retime every selected shape with a span in one step", () => {
    const m = open({
      shapes: [box("a", "rect", { time: { start: 1000, end: 5000 } }), box("b", "ellipse", { time: { start: 2000, end: 8000 } })],
    });
    const spans = () => m.editor.baseDoc.shapes.map((s) => [s.time!.start, s.time!.end]);
    m.select("a", "b");
    m.controller.seek(9000.4);
    const steps = m.steps();
    click(m.button("Start at playhead"));
    expect(spans()).toEqual([[4900, 5000], [7900, 8000]]);
    expect([m.steps(), m.label()]).toEqual([steps + 1, "Start at 0:09.0"]);

    // Shapes the playhead has left are dropped from the selection by the commit: choose them again.
    m.controller.seek(6000);
    m.select("a", "b");
    click(m.button("End at playhead"));
    expect(spans()).toEqual([[4900, 6000], [7900, 8000]]);
    expect([m.steps(), m.label()]).toEqual([steps + 2, "End at 0:06.0"]);
    expect(currentNode(m.editor.history).ops.map((op) => op.type === "replace" && op.id)).toEqual(["a"]);

    m.controller.seek(7950);
    m.select("b");
    click(m.button("Start at playhead"));
    expect([m.steps(), m.label()]).toEqual([steps + 2, "End at 0:06.0"]);
  });

  it("leaves the playhead buttons off for shapes without a span", () => {
    const m = open({ shapes: [box("always", "rect")] });
    m.select("always");
    expect([m.button("Start at playhead")!.disabled, m.button("End at playhead")!.disabled]).toEqual([true, true]);
  });
});
