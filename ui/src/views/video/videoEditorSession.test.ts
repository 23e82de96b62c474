import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import { backendCommands } from "../../shared/backendCommands";
import type { Settings } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { defaultSettings } from "../settings/defaultSettings";
import type { RecordingEvents } from "./timeWarp";
import { AUTOSAVE_DELAY_MS } from "../../shared/editorSession";
import { VideoEditorSession, type VideoProject, type VideoSessionController } from "./videoEditorSession";

const ID = "20250101-120000-123";
const DISK_FULL = "No space left on device (os error 28)";

const project = (patch: Partial<VideoProject> = {}): VideoProject => ({
  id: ID,
  masterPath: `/home/u/.local/share/kelvo/recordings/${ID}.master.mp4`,
  posterPath: `/home/u/.local/share/kelvo/recordings/${ID}.png`,
  width: 1280,
  height: 720,
  durationMs: 60000,
  eventsJson: JSON.stringify({ version: 1, cursor: [0, 10, 20, 0] }),
  editJson: null,
  ...patch,
});

// The drawing settings differ from the defaults, so applying them shows.
const settings = (patch: Partial<Settings> = {}): Settings => ({
  ...defaultSettings(),
  palette: ["#111111", "#222222", "#333333", "#444444", "#555555", "#666666", "#777777", "#888888"],
  defaultColorIndex: 2,
  defaultWidth: 5,
  returnToSelect: true,
  ...patch,
});

// The controller as far as the session sees it: an editor and the text it would store now. Like
// the real one it takes the edit text itself: none or empty is a fresh document, broken JSON throws.
class FakeController implements VideoSessionController {
  readonly toasts: string[] = [];
  readonly editor = {
    palette: [] as readonly string[],
    color: "#000000",
    width: 1,
    returnToSelect: false,
    showToast: (text: string) => void this.toasts.push(text),
  };
  text: string;

  constructor(
    readonly project: VideoProject,
    readonly events: RecordingEvents,
  ) {
    this.text = project.editJson || '{"fresh":true}';
    JSON.parse(this.text);
  }

  serialize(): string {
    return this.text;
  }

  // A text over the limit becomes `smaller` with three states dropped, or cannot be made to fit.
  smaller: string | null = null;
  serializeWithin(limit: number): { text: string; dropped: number } | null {
    if (this.text.length <= limit) return { text: this.text, dropped: 0 };
    if (this.smaller === null || this.smaller.length > limit) return null;
    this.text = this.smaller;
    return { text: this.text, dropped: 3 };
  }
}

// The close request as the native side sends it while the page listens for it.
const deliverCloseRequest = () => globalThis.__KELVO__!.dispatch({ event: "kelvo://close-requested", payload: null });
const deliver = (event: string, payload: unknown) => globalThis.__KELVO__!.dispatch({ event, payload });

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

interface Harness {
  fake: FakeTransport;
  session: VideoEditorSession<FakeController>;
  controller: () => FakeController;
  writes: () => string[];
  destroyed: () => number;
  aborts: () => number;
  change: () => string;
}

function harness(open: Partial<VideoProject> = {}, openController?: () => FakeController, documentLimit?: number): Harness {
  const fake = new FakeTransport()
    .reply("video_open", () => project(open))
    .reply("settings_get", () => settings())
    // The native side answers a close request by asking the page's close callback first.
    .reply("plugin:window|close", () => void deliverCloseRequest());
  setTransport(fake);
  let aborts = 0;
  const session = new VideoEditorSession<FakeController>(ID, {
    commands: backendCommands,
    glue: windowGlue,
    openController: openController ?? ((p, events) => new FakeController(p, events)),
    abortExport: () => void aborts++,
    documentLimit,
  });
  let n = 0;
  const controller = () => session.view.controller!;
  return {
    fake,
    session,
    controller,
    writes: () =>
      fake.argsOf("video_save_edit").map((args) => {
        const { id, json } = args as { id: string; json: string };
        expect(id).toBe(ID);
        return json;
      }),
    destroyed: () => fake.argsOf("plugin:window|destroy").length,
    aborts: () => aborts,
    // One edit, as a commit or a new track makes it; the view's effect reports it.
    change: () => {
      controller().text = `{"edit":${++n}}`;
      session.documentChanged();
      return controller().text;
    },
  };
}

let sessions: VideoEditorSession<FakeController>[] = [];
async function loaded(open: Partial<VideoProject> = {}): Promise<Harness> {
  const h = harness(open);
  sessions.push(h.session);
  await h.session.load();
  return h;
}

function failingWrites(h: Harness, failures: number) {
  let left = failures;
  h.fake.reply("video_save_edit", () => (left-- > 0 ? Promise.reject(DISK_FULL) : null));
}

beforeEach(() => {
  sessions = [];
});
afterEach(() => {
  for (const s of sessions) s.destroy();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("opening", () => {
  it("builds the controller over the project and its parsed events, with the settings applied", async () => {
    const stored = { doc: { shapes: [] }, history: null, tracks: {} };
    const h = await loaded({ editJson: JSON.stringify(stored) });
    expect(h.fake.argsOf("video_open")).toEqual([{ id: ID }]);
    expect(h.fake.argsOf("settings_get")).toHaveLength(1);
    const c = h.controller();
    expect(h.session.loaded).toBe(true);
    expect(h.session.view.loadError).toBeNull();
    expect(c.project).toEqual(project({ editJson: JSON.stringify(stored) }));
    // parsed over the defaults of the project's size and duration
    expect([c.events.cursor, c.events.clicks, c.events.width, c.events.durationMs]).toEqual([[0, 10, 20, 0], [], 1280, 60000]);
    expect(c.editor.palette).toEqual(settings().palette);
    expect([c.editor.color, c.editor.width, c.editor.returnToSelect]).toEqual(["#333333", 5, true]);
    expect(h.session.savedText).toBe(c.text);
  });

  it("writes nothing for the opening itself, only after the first change", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    // The view reports the loaded history once; the timer then finds nothing changed.
    h.session.documentChanged();
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([]);
    const text = h.change();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([text]);
  });

  it("follows settings changes, resetting colour and width to the new defaults", async () => {
    const h = await loaded();
    const { editor } = h.controller();
    editor.color = "#ABCDEF";
    editor.width = 9;
    deliver("settings-changed", settings({ defaultColorIndex: 12, defaultWidth: 2, returnToSelect: false }));
    // an index beyond the palette gives its first colour
    expect([editor.color, editor.width, editor.returnToSelect]).toEqual(["#111111", 2, false]);
  });

  const refusing = () => {
    throw new Error("edit document holds no shapes");
  };
  it.each([
    ["the command's error text unchanged", { video_open: "This recording can't be edited: it has no editable master." }, {}, undefined, "This recording can't be edited: it has no editable master."],
    ["a settings failure", { settings_get: "settings file unreadable" }, {}, undefined, "settings file unreadable"],
    ["an events file that is not JSON", {}, { eventsJson: "{" }, undefined, "Error: the events file is not JSON"],
    ["an edit document that is not JSON", {}, { editJson: "{" }, undefined, "SyntaxError:"],
    ["a document the controller refuses", {}, { editJson: "{}" }, refusing, "Error: edit document holds no shapes"],
  ])("a failed opening shows %s and never writes", async (_case, rejects, open, openController, shown) => {
    vi.useFakeTimers();
    const h = harness(open, openController);
    sessions.push(h.session);
    for (const [cmd, text] of Object.entries(rejects)) h.fake.reply(cmd, () => Promise.reject(text));
    await h.session.load();
    expect(h.session.view.loadError).toContain(shown);
    expect(h.session.view.controller).toBeNull();
    expect(h.session.loaded).toBe(false);

    h.session.documentChanged();
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await h.session.saveEdits();
    await h.session.close();
    await settle();
    expect(h.writes()).toEqual([]);
    // With no close callback registered the window simply goes.
    expect(h.fake.argsOf("plugin:window|close")).toHaveLength(1);
    expect(h.fake.argsOf("plugin:event|listen")).toEqual([]);
  });
});

describe("autosave", () => {
  it(`writes once, ${AUTOSAVE_DELAY_MS} ms after the last of ten changes, the latest text`, async () => {
    const h = await loaded();
    vi.useFakeTimers();
    let last = "";
    for (let i = 0; i < 10; i++) {
      last = h.change();
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 500);
    }
    await settle();
    expect(h.writes()).toEqual([]);
    vi.advanceTimersByTime(500 - 1);
    await settle();
    expect(h.writes()).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(h.writes()).toEqual([last]);
    expect(h.session.savedText).toBe(last);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(1);
  });

  it("writes nothing when the edits came back to the saved text before the timer fired", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    const opened = h.controller().text;
    h.change();
    h.controller().text = opened;
    h.session.documentChanged();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([]);
  });
});

describe("an edit past the size limit", () => {
  it("is written smaller with the dropped states told, or not at all with the failure told", async () => {
    const h = harness({}, undefined, 40);
    sessions.push(h.session);
    await h.session.load();
    const c = h.controller();
    c.text = `{"edit":"${"x".repeat(60)}"}`;
    c.smaller = '{"edit":"small"}';
    await h.session.saveEdits();
    expect(h.writes()).toEqual(['{"edit":"small"}']);
    expect(c.toasts).toEqual(["The 3 oldest states were dropped from the history to keep the edit under 128 MiB"]);

    c.text = `{"edit":"${"y".repeat(60)}"}`;
    c.smaller = null;
    await expect(h.session.saveEdits()).rejects.toBe(
      "the edit is larger than 128 MiB even without its earlier states; the last saved version stays",
    );
    expect(h.writes()).toHaveLength(1);
  });
});

describe("a failed write", () => {
  // The framework logs a close callback's failure; the test looks at the window instead.
  beforeEach(() => void vi.spyOn(console, "error").mockImplementation(() => {}));

  it("leaves the edits unsaved, is shown, and is tried again until it succeeds", async () => {
    const h = await loaded();
    const opened = h.session.savedText;
    failingWrites(h, 2);
    vi.useFakeTimers();
    const text = h.change();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([text]);
    expect(h.session.savedText).toBe(opened);
    expect(h.controller().toasts).toEqual([`Saving the edits failed: ${DISK_FULL}`]);

    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    await settle();
    expect(h.writes()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await settle();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([text, text, text]);
    expect(h.controller().toasts).toHaveLength(2);
    expect(h.session.savedText).toBe(text);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(3);
  });

  it("is written by a later close, which then lets the window go", async () => {
    const h = await loaded();
    failingWrites(h, 1);
    vi.useFakeTimers();
    const text = h.change();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([text]);

    deliverCloseRequest();
    await settle();
    expect(h.aborts()).toBe(1);
    expect(h.writes()).toEqual([text, text]);
    expect(h.destroyed()).toBe(1);
    // The retry timer of the failed write is gone with the save at the close.
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(2);
  });

  it("rejects the save with the command's error text, as the export reports it", async () => {
    const h = await loaded();
    failingWrites(h, 1);
    h.change();
    await expect(h.session.saveEdits()).rejects.toBe(DISK_FULL);
    await h.session.saveEdits();
    expect(h.writes()).toHaveLength(2);
  });

  it("keeps the window open at a close once; a second close of the same text discards it knowingly", async () => {
    const h = await loaded();
    failingWrites(h, 10);
    h.change();
    deliverCloseRequest();
    await settle();
    expect(h.destroyed()).toBe(0);
    expect(h.controller().toasts).toEqual([`Saving the edits failed: ${DISK_FULL}. Close again to discard them.`]);

    // A new change is a new set of edits: its first failed close keeps the window again.
    h.change();
    await h.session.close();
    await settle();
    expect(h.destroyed()).toBe(0);
    expect(h.controller().toasts).toHaveLength(2);
    await h.session.close();
    await settle();
    expect(h.destroyed()).toBe(1);
    expect(h.aborts()).toBe(3);
    expect(h.writes()).toHaveLength(3);
  });
});

describe("closing", () => {
  it("a close 1 s after a change stops the export, writes at once, cancels the timer and lets the window go", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    const text = h.change();
    vi.advanceTimersByTime(1000);
    await h.session.close();
    await settle();
    expect(h.aborts()).toBe(1);
    expect(h.writes()).toEqual([text]);
    expect(h.destroyed()).toBe(1);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(1);
  });

  it("closing an unchanged recording writes nothing", async () => {
    const h = await loaded();
    deliverCloseRequest();
    await settle();
    expect(h.writes()).toEqual([]);
    expect(h.destroyed()).toBe(1);
  });
});

describe("overlapping writes", () => {
  function heldWrites(h: Harness) {
    const pending: (() => void)[] = [];
    h.fake.reply("video_save_edit", () => new Promise<null>((resolve) => pending.push(() => resolve(null))));
    return () => pending.shift()!();
  }

  it("run one after another, and a text already being written is not sent again", async () => {
    const h = await loaded();
    const release = heldWrites(h);
    const first = h.change();
    const a = h.session.saveEdits();
    const again = h.session.saveEdits();
    await settle();
    expect(h.writes()).toEqual([first]);

    const second = h.change();
    const b = h.session.saveEdits();
    await settle();
    // The newer text waits for the older write, so it is the one left on disk.
    expect(h.writes()).toEqual([first]);
    release();
    await Promise.all([a, again]);
    expect(h.session.savedText).toBe(first);
    await settle();
    expect(h.writes()).toEqual([first, second]);
    release();
    await b;
    expect(h.session.savedText).toBe(second);
  });

  it("write the saved text again when the edits return to it while another text is being written", async () => {
    const h = await loaded();
    const opened = h.controller().text;
    const release = heldWrites(h);
    const edited = h.change();
    const a = h.session.saveEdits();
    h.controller().text = opened;
    const b = h.session.saveEdits();
    await settle();
    release();
    await a;
    await settle();
    release();
    await b;
    expect(h.writes()).toEqual([edited, opened]);
    expect(h.session.savedText).toBe(opened);
  });
});

describe("when the view goes", () => {
  it("ends the settings and close subscriptions and the pending autosave", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    h.change();
    h.session.destroy();
    deliver("settings-changed", settings({ defaultWidth: 12 }));
    deliverCloseRequest();
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.controller().editor.width).toBe(5);
    expect(h.writes()).toEqual([]);
    expect(h.destroyed()).toBe(0);
  });

  it("builds nothing and subscribes to nothing when it goes while the project is still opening", async () => {
    const h = harness();
    sessions.push(h.session);
    let answer!: () => void;
    h.fake.reply("video_open", () => new Promise((resolve) => (answer = () => resolve(project()))));
    const opening = h.session.load();
    await settle();
    h.session.destroy();
    answer();
    await opening;
    await settle();
    expect(h.session.view.controller).toBeNull();
    expect(h.fake.argsOf("plugin:event|listen")).toEqual([]);
  });
});
