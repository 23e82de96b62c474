// The panel's behaviour without a window: the first line, flashes and their timers, the actions,
// the preview drag and the keys, over the real command wrappers and a fake native side.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import { backendCommands } from "../../shared/backendCommands";
import type { RecordingInfo } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { COPIED_TEXT, FLASH_MS, RecordingPanelState } from "./panelState.svelte";

const ID = "20250314-093005-042";
const info: RecordingInfo = {
  id: ID,
  path: `/home/ann/.local/share/kelvo/recordings/${ID}.mp4`,
  posterPath: `/home/ann/.local/share/kelvo/recordings/${ID}.png`,
  width: 1280,
  height: 720,
  durationMs: 12_300,
  bytes: 2_516_582,
  editable: true,
};
const CLOSE = "plugin:window|close";
const PANEL_COMMANDS = ["recording_copy", "recording_save_as", "recording_reveal", "recording_drag", "open_video_editor"];

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// Lets every settled promise chain run; fake timers leave microtasks alone.
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let panel: RecordingPanelState | undefined;

function open(fake = new FakeTransport(), copied = true) {
  fake.reply("recording_info", () => info);
  setTransport(fake);
  panel = new RecordingPanelState(ID, copied, { commands: backendCommands, glue: windowGlue });
  return { fake, panel, calls: () => fake.calls.map((c) => c.cmd).filter((cmd) => cmd !== "recording_info") };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  panel?.dispose();
  panel = undefined;
  vi.useRealTimers();
});

describe("first line and load", () => {
  it("starts with the copy's success, which no timer clears", async () => {
    const { panel } = open();
    expect(panel.statusLine).toBe(COPIED_TEXT);
    await panel.load();
    vi.advanceTimersByTime(60_000);
    expect(panel.statusLine).toBe(COPIED_TEXT);
    expect(panel.isError).toBe(false);
  });

  it("starts blank when that copy failed", () => {
    const { panel } = open(new FakeTransport(), false);
    expect(panel.statusLine).toBe(" ");
    expect(panel.isError).toBe(false);
  });

  it("asks for the info once, by id, and keeps the record", async () => {
    const { fake, panel } = open();
    expect(panel.info).toBeNull();
    await panel.load();
    expect(fake.argsOf("recording_info")).toEqual([{ id: ID }]);
    expect(panel.info).toEqual(info);
    expect(panel.loadError).toBeNull();
  });

  it("shows a failed load's text unprefixed, in red, above every later flash", async () => {
    const fake = new FakeTransport();
    const { panel } = open(fake);
    fake.reply("recording_info", () => Promise.reject("bad recording id"));
    fake.reply("recording_copy", () => Promise.reject("bad recording id"));
    await panel.load();
    expect(panel.info).toBeNull();
    expect([panel.statusLine, panel.isError]).toEqual(["bad recording id", true]);

    // The keys still run the copy; its failure changes the status underneath only.
    panel.keyDown({ key: "Enter", ctrlKey: false });
    await settle();
    expect(panel.status).toBe("Error: bad recording id");
    expect(panel.statusLine).toBe("bad recording id");
    vi.advanceTimersByTime(FLASH_MS);
    expect([panel.statusLine, panel.isError]).toEqual(["bad recording id", true]);
  });

  it("counts a failure with an empty text as a failed load", async () => {
    const fake = new FakeTransport();
    const { panel } = open(fake);
    fake.reply("recording_info", () => Promise.reject(""));
    await panel.load();
    expect(panel.isError).toBe(true);
    expect(panel.statusLine).toBe("");
  });
});

describe("flashes", () => {
  it("clears a text 1800 ms after it was shown, and only that text", () => {
    const { panel } = open();
    panel.flash("Error: one");
    vi.advanceTimersByTime(FLASH_MS - 1);
    expect([panel.statusLine, panel.isError]).toEqual(["Error: one", true]);
    vi.advanceTimersByTime(1);
    expect([panel.statusLine, panel.isError]).toEqual([" ", false]);

    // A later text outlives the earlier text's timer.
    panel.flash("Error: one");
    vi.advanceTimersByTime(1000);
    panel.flash("Error: two");
    vi.advanceTimersByTime(FLASH_MS - 1000);
    expect(panel.statusLine).toBe("Error: two");
    vi.advanceTimersByTime(1000 - 1);
    expect(panel.statusLine).toBe("Error: two");
    vi.advanceTimersByTime(1);
    expect(panel.statusLine).toBe(" ");
  });

  it("clears a text flashed twice 1800 ms after its first flash", async () => {
    const { fake, panel } = open();
    await panel.load();
    await panel.copy();
    vi.advanceTimersByTime(1000);
    await panel.copy();
    expect(fake.argsOf("recording_copy")).toEqual([{ id: ID }, { id: ID }]);
    vi.advanceTimersByTime(FLASH_MS - 1000 - 1);
    expect(panel.statusLine).toBe(COPIED_TEXT);
    vi.advanceTimersByTime(1);
    expect(panel.statusLine).toBe(" ");
  });

  it("starts no timer once the view is gone", () => {
    const { panel } = open();
    panel.dispose();
    panel.flash("Error: late");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("actions", () => {
  it.each([
    ["copy", "recording_copy", COPIED_TEXT],
    ["saveAs", "recording_save_as", " "],
    ["reveal", "recording_reveal", " "],
  ] as const)("%s calls %s with the id and flashes only its own success", async (action, cmd, line) => {
    const { fake, panel, calls } = open(new FakeTransport(), false);
    await panel.load();
    await panel[action]();
    expect(calls()).toEqual([cmd]);
    expect(fake.argsOf(cmd)).toEqual([{ id: ID }]);
    // Save as… answers before its dialog opens, so neither it nor Show in folder has anything to say.
    expect(panel.statusLine).toBe(line);
  });

  it.each([
    ["copy", "recording_copy", "clipboard failed twice: a; b"],
    ["saveAs", "recording_save_as", "bad recording id"],
    ["reveal", "recording_reveal", "path doesn't exist"],
    ["edit", "open_video_editor", "not built yet"],
  ] as const)("a failed %s flashes its text in red and stays open", async (action, cmd, text) => {
    const fake = new FakeTransport().reply(cmd, () => Promise.reject(text));
    const { panel, calls } = open(fake);
    await panel.load();
    await panel[action]();
    expect([panel.statusLine, panel.isError]).toEqual([`Error: ${text}`, true]);
    expect(calls()).toEqual([cmd]);
    vi.advanceTimersByTime(FLASH_MS);
    expect([panel.statusLine, panel.isError]).toEqual([" ", false]);
  });

  it("Edit… closes the panel only after the editor is there", async () => {
    const editor = deferred<null>();
    const fake = new FakeTransport().reply("open_video_editor", () => editor.promise);
    const { panel, calls } = open(fake);
    const done = panel.edit();
    await settle();
    expect(calls()).toEqual(["open_video_editor"]);
    editor.resolve(null);
    await done;
    expect(calls()).toEqual(["open_video_editor", CLOSE]);
    expect(fake.argsOf("open_video_editor")).toEqual([{ id: ID }]);
  });

  it("a close that fails says so and the panel stays usable", async () => {
    const fake = new FakeTransport().reply(CLOSE, () => Promise.reject("no such window"));
    const { panel } = open(fake);
    await panel.edit();
    expect(panel.statusLine).toBe("Error: no such window");
    await panel.close();
    expect(panel.statusLine).toBe("Error: no such window");
  });
});

describe("preview drag", () => {
  const down = (x: number, y: number, button = 0) => ({ button, clientX: x, clientY: y });
  const move = (x: number, y: number, buttons = 1) => ({ buttons, clientX: x, clientY: y });

  it("starts at 4 px on one axis and not at 3 px on both", async () => {
    const { calls, panel } = open();
    panel.pointerDown(down(50, 50));
    panel.pointerMove(move(53, 53));
    panel.pointerMove(move(47, 47));
    await settle();
    expect(calls()).toEqual([]);
    panel.pointerMove(move(50, 54));
    await settle();
    expect(calls()).toEqual(["recording_drag"]);
  });

  it.each([
    ["another button pressed", () => panel!.pointerDown(down(50, 50, 2)), move(60, 50, 2)],
    ["no press at all", () => {}, move(60, 50)],
    ["the press released", () => (panel!.pointerDown(down(50, 50)), panel!.pointerUp()), move(60, 50)],
  ])("starts nothing with %s", async (_, before, far) => {
    const { calls } = open();
    before();
    panel!.pointerMove(far);
    await settle();
    expect(calls()).toEqual([]);
  });

  it("forgets the press when a move comes without the primary button", async () => {
    const { calls, panel } = open();
    panel.pointerDown(down(50, 50));
    panel.pointerMove(move(51, 50, 0));
    panel.pointerMove(move(70, 50, 1));
    await settle();
    expect(calls()).toEqual([]);
  });

  it("runs one drag at a time", async () => {
    const answer = deferred<boolean>();
    const fake = new FakeTransport().reply("recording_drag", () => answer.promise);
    const { calls, panel } = open(fake);
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(20, 10));
    expect(panel.dragPending).toBe(true);
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(30, 10));
    await settle();
    expect(calls()).toEqual(["recording_drag"]);
    answer.resolve(false);
    await settle();
    expect(panel.dragPending).toBe(false);
  });

  it("closes on a drop, and the drag used up its start", async () => {
    const fake = new FakeTransport().reply("recording_drag", () => true);
    const { calls, panel } = open(fake);
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(20, 10));
    await settle();
    expect(calls()).toEqual(["recording_drag", CLOSE]);
    expect(fake.argsOf("recording_drag")).toEqual([{ id: ID }]);
    panel.pointerMove(move(40, 10));
    await settle();
    expect(calls()).toEqual(["recording_drag", CLOSE]);
  });

  it("changes nothing when the drag ends without a drop", async () => {
    const fake = new FakeTransport().reply("recording_drag", () => false);
    const { calls, panel } = open(fake);
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(10, 0));
    await settle();
    expect(calls()).toEqual(["recording_drag"]);
    expect([panel.statusLine, panel.dragPending]).toEqual([COPIED_TEXT, false]);

    // And a new press can drag again.
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(14, 10));
    await settle();
    expect(calls()).toEqual(["recording_drag", "recording_drag"]);
  });

  it("flashes a failed drag and clears the pending drag", async () => {
    const fake = new FakeTransport().reply("recording_drag", () =>
      Promise.reject("No such file or directory (os error 2)"),
    );
    const { calls, panel } = open(fake);
    panel.pointerDown(down(10, 10));
    panel.pointerMove(move(0, 0));
    await settle();
    expect(calls()).toEqual(["recording_drag"]);
    expect([panel.statusLine, panel.isError, panel.dragPending]).toEqual([
      "Error: No such file or directory (os error 2)",
      true,
      false,
    ]);
  });
});

describe("keys", () => {
  it.each([
    [{ key: "Escape", ctrlKey: false }, [CLOSE]],
    [{ key: "Enter", ctrlKey: false }, ["recording_copy"]],
    [{ key: "c", ctrlKey: true }, ["recording_copy"]],
    [{ key: "C", ctrlKey: true }, ["recording_copy"]],
    [{ key: "c", ctrlKey: false }, []],
    [{ key: "s", ctrlKey: true }, []],
    [{ key: "Delete", ctrlKey: false }, []],
  ])("%j runs %j", async (key, cmds) => {
    const { calls, panel } = open();
    panel.keyDown(key);
    await settle();
    expect(calls()).toEqual(cmds);
  });

  it("keeps the web view's own Copy off Ctrl+C only, so the video stays on the clipboard", () => {
    const { panel } = open();
    const prevented = (key: string, ctrlKey: boolean) => {
      let called = false;
      panel.keyDown({ key, ctrlKey, preventDefault: () => (called = true) });
      return called;
    };
    expect(prevented("c", true)).toBe(true);
    expect(prevented("Enter", false)).toBe(false);
    expect(prevented("Escape", false)).toBe(false);
    expect(prevented("x", true)).toBe(false);
  });

  it("copies with its success text even before the info has loaded", async () => {
    const { panel } = open(new FakeTransport(), false);
    panel.keyDown({ key: "c", ctrlKey: true });
    await settle();
    expect(panel.statusLine).toBe(COPIED_TEXT);
  });
});
