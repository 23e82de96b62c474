import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import type { AnnotationDoc, Shape } from "../../shared/editor/annotationModel";
import { EditorState } from "../../shared/editor/editorState.svelte";
import { ancestorPath, commitOps, currentDoc, historyToJSON, loadHistory, newHistory, type HistoryTree } from "../../shared/editor/historyTree";
import type { LoadedBackground } from "../../shared/editor/shapeRenderer";
import { backendCommands } from "../../shared/backendCommands";
import type { EncodedImage, Settings } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { defaultSettings } from "../settings/defaultSettings";
import { DOCUMENT_LIMIT_BYTES, utf8Length } from "../../shared/editor/historySize";
import { AUTOSAVE_DELAY_MS } from "../../shared/editorSession";
import { fitCaptureDocument, ImageEditorSession, parseCaptureDocument } from "./imageEditorSession";

const ID = "20250101-120000-123";
const PNG_PATH = "/home/u/.local/share/kelvo/captures/20250101-120000-123.png";

// The drawing settings differ from the defaults, so applying them shows.
const settings = (patch: Partial<Settings> = {}): Settings => ({
  ...defaultSettings(),
  palette: ["#111111", "#222222", "#333333", "#444444", "#555555", "#666666", "#777777", "#888888"],
  defaultColorIndex: 2,
  defaultWidth: 5,
  returnToSelect: true,
  ...patch,
});

const rect = (id: string, x = 10): Shape => ({
  id, kind: "rect", x, y: 10, w: 40, h: 30, color: "#FF3B30", width: 3, opacity: 1, hidden: false,
});

const firstDoc = (shapes: Shape[] = []): AnnotationDoc => ({
  version: 1,
  background: { path: PNG_PATH, width: 999, height: 999 },
  shapes,
  markerOrder: [],
});

const envelope = (doc: AnnotationDoc, history: unknown = null) => JSON.stringify({ doc, history });
const captureDocumentText = (tree: HistoryTree) => JSON.stringify({ doc: currentDoc(tree), history: historyToJSON(tree) });

// The close request as the native side sends it while the page listens for it.
const deliverCloseRequest = () => globalThis.__KELVO__!.dispatch({ event: "kelvo://close-requested", payload: null });
const deliver = (event: string, payload: unknown) => globalThis.__KELVO__!.dispatch({ event, payload });

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

interface Harness {
  fake: FakeTransport;
  editor: EditorState;
  session: ImageEditorSession;
  writes: () => string[];
  destroyed: () => number;
  rendered: AnnotationDoc[];
  change: (label?: string) => void;
}

function harness(
  stored: string,
  options: { background?: () => Promise<LoadedBackground>; documentLimit?: number } = {},
): Harness {
  const fake = new FakeTransport()
    .reply("store_load", () => ({ id: ID, pngPath: PNG_PATH, json: stored }))
    .reply("settings_get", () => settings())
    // The native side answers a close request by asking the page's close callback first.
    .reply("plugin:window|close", () => void deliverCloseRequest());
  setTransport(fake);
  const editor = new EditorState(ID);
  const rendered: AnnotationDoc[] = [];
  const session = new ImageEditorSession(editor, {
    commands: backendCommands,
    glue: windowGlue,
    loadBackground:
      options.background ??
      (async () => ({ bitmap: {} as ImageBitmap, pixels: {} as ImageData, width: 200, height: 120 })),
    renderPng: async (doc) => {
      rendered.push(doc);
      return new Uint8Array([137, 80, 78, 71]);
    },
    documentLimit: options.documentLimit,
  });
  let n = 0;
  return {
    fake,
    editor,
    session,
    rendered,
    writes: () => fake.argsOf("store_write_doc").map((args) => (args as { json: string }).json),
    destroyed: () => fake.argsOf("plugin:window|destroy").length,
    // One history change, as any editor operation makes it; the view's effect reports it.
    change: (label = "Add") => {
      editor.commit([{ type: "add", shape: rect(`s${++n}`, n), index: editor.doc.shapes.length }], label);
      session.historyChanged();
    },
  };
}

let sessions: ImageEditorSession[] = [];
async function loaded(stored = envelope(firstDoc()), options = {}): Promise<Harness> {
  const h = harness(stored, options);
  sessions.push(h.session);
  await h.session.load();
  return h;
}

beforeEach(() => {
  sessions = [];
});
afterEach(() => {
  for (const s of sessions) s.destroy();
  vi.useRealTimers();
});

describe("loading", () => {
  it("opens a never-edited capture as one state at the PNG's real size, with the settings applied", async () => {
    const h = await loaded(envelope({ ...firstDoc(), markerOrder: ["gone"] }));
    expect(h.session.view.loadError).toBeNull();
    expect(h.session.loaded).toBe(true);
    expect(h.editor.history.nodes.size).toBe(1);
    expect(h.editor.doc.background).toEqual({ path: PNG_PATH, width: 200, height: 120 });
    // normalised: the stale marker id is gone
    expect(h.editor.doc.markerOrder).toEqual([]);
    expect(h.session.savedHistory).toBe(h.editor.history);
    expect(h.fake.argsOf("store_load")).toEqual([{ id: ID }]);
    expect(h.editor.palette).toEqual(settings().palette);
    expect([h.editor.color, h.editor.width, h.editor.returnToSelect]).toEqual(["#333333", 5, true]);
  });

  it("opens a capture handed over with the open without asking for it, and autosaves it as usual", async () => {
    vi.useFakeTimers();
    const h = harness(envelope(firstDoc()));
    sessions.push(h.session);
    const handed = {
      capture: { id: ID, pngPath: PNG_PATH, json: envelope({ ...firstDoc(), shapes: [rect("h1")] }) },
      settings: settings({ defaultWidth: 7 }),
    };
    await h.session.load(handed);
    expect(h.session.loaded).toBe(true);
    expect(h.fake.argsOf("store_load")).toEqual([]);
    expect(h.fake.argsOf("settings_get")).toEqual([]);
    expect(h.editor.doc.shapes.map((s) => s.id)).toEqual(["h1"]);
    expect(h.editor.doc.background).toEqual({ path: PNG_PATH, width: 200, height: 120 });
    expect(h.editor.width).toBe(7);
    h.change();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(h.writes()).toHaveLength(1);
    expect(parseCaptureDocument(h.writes()[0]!).doc.shapes.map((s) => s.id)).toEqual(["h1", "s1"]);
  });

  it("opens a stored history at its current state and keeps its documents as stored", async () => {
    // A text without a family would be repaired by normalising; a stored history is taken as it is.
    const text = { ...rect("t1"), kind: "text", text: "hi", fontSize: 20 } as unknown as Shape;
    let tree = newHistory(firstDoc());
    tree = commitOps(tree, [{ type: "add", shape: text, index: 0 }], "Add text");
    tree = commitOps(tree, [{ type: "add", shape: rect("r1"), index: 1 }], "Draw rectangle");
    const stored = JSON.parse(JSON.stringify(historyToJSON(tree)));
    stored.currentId = [...tree.nodes.keys()][1];
    const h = await loaded(envelope(firstDoc(), stored));
    expect(h.editor.history.currentId).toBe(stored.currentId);
    expect(h.editor.doc.shapes.map((s) => s.id)).toEqual(["t1"]);
    expect("fontFamily" in h.editor.doc.shapes[0]!).toBe(false);
    expect(h.editor.doc.background.width).toBe(999);
  });

  it("follows settings changes, resetting colour and width to the new defaults", async () => {
    const h = await loaded();
    h.editor.color = "#ABCDEF";
    h.editor.width = 9;
    deliver("settings-changed", settings({ defaultColorIndex: 12, defaultWidth: 2, returnToSelect: false }));
    // an index beyond the palette gives its first colour
    expect([h.editor.color, h.editor.width, h.editor.returnToSelect]).toEqual(["#111111", 2, false]);
  });

  it.each([
    ["the store's error text unchanged", "No such file or directory (os error 2)", null, "No such file or directory (os error 2)"],
    ["a document that is not JSON", null, "{", "SyntaxError:"],
    ["an envelope without a document", null, '{"history":null}', "capture document holds no annotation document"],
    ["a failed background fetch", null, undefined, "Error: background fetch failed: 404"],
  ])("a failed load shows %s and never writes", async (_case, loadRejects, json, shown) => {
    vi.useFakeTimers();
    const h = harness(json ?? envelope(firstDoc()), {
      background: async () => {
        throw new Error("background fetch failed: 404");
      },
    });
    sessions.push(h.session);
    if (loadRejects) h.fake.reply("store_load", () => Promise.reject(loadRejects));
    await h.session.load();
    expect(h.session.view.loadError).toContain(shown);
    expect(h.session.loaded).toBe(false);

    h.change();
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await h.session.saveDocument();
    await h.session.close();
    await settle();
    expect(h.writes()).toEqual([]);
    // With no close callback registered the window simply goes.
    expect(h.fake.argsOf("plugin:window|close")).toHaveLength(1);
  });
});

describe("autosave", () => {
  it("writes once, 2 s after the last of a burst of changes, the whole document", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    for (let i = 0; i < 10; i++) {
      h.change();
      vi.advanceTimersByTime(1500);
    }
    await settle();
    expect(h.writes()).toEqual([]);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1500 - 1);
    await settle();
    expect(h.writes()).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(h.writes()).toHaveLength(1);
    const json = h.writes()[0]!;
    expect(Object.keys(JSON.parse(json))).toEqual(["doc", "history"]);
    expect(json).not.toMatch(/\s/);
    const back = parseCaptureDocument(json);
    expect(back.doc.shapes).toHaveLength(10);
    expect((back.history as { nodes: object }).nodes).toEqual(historyToJSON(h.editor.history).nodes);
    expect(h.session.savedHistory).toBe(h.editor.history);
  });

  it("counts an undo then redo as a change, but not an undo at the root", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    h.editor.undo();
    h.session.historyChanged();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([]);

    h.change();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    h.editor.undo();
    h.session.historyChanged();
    h.editor.redo();
    h.session.historyChanged();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(2);
  });
});

describe("closing", () => {
  it("a close 1 s after a change writes at once, cancels the timer and lets the window go", async () => {
    const h = await loaded();
    vi.useFakeTimers();
    h.change();
    vi.advanceTimersByTime(1000);
    deliverCloseRequest();
    await settle();
    expect(h.writes()).toHaveLength(1);
    expect(h.destroyed()).toBe(1);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(1);
  });

  it("closing an unchanged capture writes nothing", async () => {
    const h = await loaded();
    await h.session.close();
    await settle();
    expect(h.writes()).toEqual([]);
    expect(h.destroyed()).toBe(1);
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
    expect(h.editor.width).toBe(5);
    expect(h.writes()).toEqual([]);
    expect(h.destroyed()).toBe(0);
  });

  it("subscribes to nothing when it goes while the capture is still loading", async () => {
    const h = harness(envelope(firstDoc()));
    sessions.push(h.session);
    let answer!: () => void;
    h.fake.reply("store_load", () => new Promise((resolve) => (answer = () => resolve({ id: ID, pngPath: PNG_PATH, json: envelope(firstDoc()) }))));
    const loading = h.session.load();
    await settle();
    h.session.destroy();
    answer();
    await loading;
    await settle();
    expect(h.fake.argsOf("plugin:event|listen")).toEqual([]);
    expect(h.session.loaded).toBe(false);
  });
});

// What the store reads back is capped; the history is what grows past it.
describe("a document at the store's size limit", () => {
  // A freehand stroke of `points` points: every state after it holds it again.
  const stroke = (id: string, points: number): Shape => ({
    id, kind: "pen", points: Array.from({ length: 2 * points }, (_, i) => (i * 7) % 997),
    color: "#FF3B30", width: 3, opacity: 1, hidden: false,
  });
  // A change of the stroke's width: each state holds the whole stroke again.
  const widen = (doc: AnnotationDoc, width: number) => ({ type: "replace" as const, id: "pen", after: { ...doc.shapes[0]!, width } });
  const grow = (tree: HistoryTree, count: number): HistoryTree => {
    for (let i = 0; i < count; i++) tree = commitOps(tree, [widen(currentDoc(tree), 4 + i)], `Width ${i}`, 1000 + i);
    return tree;
  };
  // What the next start makes of the written text: the states it opens with.
  const reopened = (json: string) => {
    const back = parseCaptureDocument(json);
    return loadHistory(back.history, back.doc);
  };

  it("keeps a history that fits, and drops only the oldest states of one that does not", () => {
    let tree = newHistory(firstDoc(), 1);
    tree = commitOps(tree, [{ type: "add", shape: stroke("pen", 400), index: 0 }], "Draw", 2);
    tree = grow(tree, 30);
    const whole = captureDocumentText(tree);
    const kept = fitCaptureDocument(currentDoc(tree), tree, utf8Length(whole))!;
    expect([kept.history, kept.dropped, utf8Length(kept.json)]).toEqual([tree, 0, utf8Length(whole)]);
    expect(JSON.parse(kept.json)).toEqual(JSON.parse(whole));

    const limit = Math.floor(utf8Length(whole) / 2);
    const fitted = fitCaptureDocument(currentDoc(tree), tree, limit)!;
    expect(utf8Length(fitted.json)).toBeLessThanOrEqual(limit);
    expect(fitted.dropped).toBeGreaterThan(0);
    expect(fitted.history.nodes.size).toBe(tree.nodes.size - fitted.dropped);
    // The oldest went; the newest and the current state stay with their documents.
    const times = (t: HistoryTree) => [...t.nodes.values()].map((n) => n.at).sort((a, b) => a - b);
    expect(times(fitted.history)).toEqual(times(tree).slice(fitted.dropped));
    expect(fitted.history.currentId).toBe(tree.currentId);
    expect(currentDoc(fitted.history)).toBe(currentDoc(tree));
    // Written and opened again: the very states the editor keeps.
    const back = reopened(fitted.json);
    expect(historyToJSON(back)).toEqual(JSON.parse(JSON.stringify(historyToJSON(fitted.history))));
    expect(ancestorPath(back, back.currentId)).toHaveLength(fitted.history.nodes.size);
  });

  it("is null when the current state alone is too large", () => {
    const tree = commitOps(newHistory(firstDoc(), 1), [{ type: "add", shape: stroke("pen", 400), index: 0 }], "Draw", 2);
    expect(fitCaptureDocument(currentDoc(tree), tree, 1000)).toBeNull();
  });

  it("a save past the limit writes the states that fit, keeps them in the editor and says so", async () => {
    const h = await loaded(envelope(firstDoc()), { documentLimit: 60_000 });
    h.editor.commit([{ type: "add", shape: stroke("pen", 400), index: 0 }], "Draw");
    for (let i = 0; i < 40; i++) h.editor.commit([widen(h.editor.doc, 4 + i)], "Width", true);
    const before = h.editor.history;
    const doc = h.editor.doc;
    await h.session.saveDocument();
    expect(h.writes()).toHaveLength(1);
    const json = h.writes()[0]!;
    expect(utf8Length(json)).toBeLessThanOrEqual(60_000);
    expect(h.editor.history.nodes.size).toBeLessThan(before.nodes.size);
    expect(h.editor.doc).toEqual(doc);
    expect(h.session.savedHistory).toBe(h.editor.history);
    const dropped = before.nodes.size - h.editor.history.nodes.size;
    expect(h.editor.toast).toBe(`The ${dropped} oldest states were dropped from the history to keep the capture under 128 MiB`);
    expect(historyToJSON(reopened(json))).toEqual(JSON.parse(JSON.stringify(historyToJSON(h.editor.history))));
  });

  it("a document too large even without its history is not written, and the user is told", async () => {
    const h = await loaded(envelope(firstDoc()), { documentLimit: 2_000 });
    vi.useFakeTimers();
    h.editor.commit([{ type: "add", shape: stroke("pen", 400), index: 0 }], "Draw");
    h.session.historyChanged();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toEqual([]);
    expect(h.editor.toast).toMatch(/^Saving the edits failed: the capture is larger than 128 MiB/);
    expect(h.session.savedHistory).not.toBe(h.editor.history);
  });

  it("a history of 480 states past 128 MiB is written within it and opens with every state kept", () => {
    // About 280 KB per state, as a long freehand stroke copied into each state makes it.
    let tree = commitOps(newHistory(firstDoc(), 1), [{ type: "add", shape: stroke("pen", 35_000), index: 0 }], "Draw", 2);
    for (let i = 0; i < 479; i++)
      tree = commitOps(tree, [{ type: "add", shape: rect(`r${i}`, i), index: i + 1 }], "Draw rectangle", 1000 + i);
    const whole = captureDocumentText(tree);
    expect(utf8Length(whole)).toBeGreaterThan(DOCUMENT_LIMIT_BYTES);
    const fitted = fitCaptureDocument(currentDoc(tree), tree)!;
    expect(utf8Length(fitted.json)).toBeLessThanOrEqual(DOCUMENT_LIMIT_BYTES);
    expect(fitted.dropped).toBeGreaterThan(0);
    const back = reopened(fitted.json);
    expect(back.nodes.size).toBe(fitted.history.nodes.size);
    expect([...back.nodes.keys()]).toEqual([...fitted.history.nodes.keys()]);
    expect(currentDoc(back)).toEqual(currentDoc(tree));
  }, 300_000);
});

describe("a failed write", () => {
  // The framework logs a close callback's failure; the test looks at the window instead.
  beforeEach(() => void vi.spyOn(console, "error").mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  function failingWrites(h: Harness, failures: number) {
    let left = failures;
    h.fake.reply("store_write_doc", () => (left-- > 0 ? Promise.reject("No space left on device (os error 28)") : null));
  }

  it("keeps the edits unsaved, is shown, and is tried again until it succeeds", async () => {
    const h = await loaded();
    failingWrites(h, 2);
    vi.useFakeTimers();
    h.change();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(1);
    expect(h.session.savedHistory).not.toBe(h.editor.history);
    expect(h.editor.toast).toBe("Saving the edits failed: No space left on device (os error 28)");

    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(3);
    expect(new Set(h.writes()).size).toBe(1);
    expect(h.session.savedHistory).toBe(h.editor.history);
    vi.advanceTimersByTime(5 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(h.writes()).toHaveLength(3);
  });

  it("keeps the window open at a close; a second close of the same edits discards them knowingly", async () => {
    const h = await loaded();
    failingWrites(h, 10);
    h.change();
    deliverCloseRequest();
    await settle();
    expect(h.destroyed()).toBe(0);
    expect(h.editor.toast).toBe(
      "Saving the edits failed: No space left on device (os error 28). Close again to discard them.",
    );

    // A new change is a new set of edits: its first failed close keeps the window again.
    h.change();
    await h.session.close();
    await settle();
    expect(h.destroyed()).toBe(0);
    await h.session.close();
    await settle();
    expect(h.destroyed()).toBe(1);
    expect(h.writes().length).toBeGreaterThanOrEqual(3);
  });

  it("closes normally once a retried write went through", async () => {
    const h = await loaded();
    failingWrites(h, 1);
    h.change();
    deliverCloseRequest();
    await settle();
    expect(h.destroyed()).toBe(0);
    deliverCloseRequest();
    await settle();
    expect(h.destroyed()).toBe(1);
    expect(h.session.savedHistory).toBe(h.editor.history);
  });
});

describe("overlapping writes", () => {
  it("write one value once at a time and in the order started", async () => {
    const h = await loaded();
    const pending: (() => void)[] = [];
    h.fake.reply("store_write_doc", () => new Promise<null>((resolve) => pending.push(() => resolve(null))));
    h.change();
    const first = h.session.saveDocument();
    const again = h.session.saveDocument();
    await settle();
    expect(h.writes()).toHaveLength(1);

    h.change();
    const second = h.session.saveDocument();
    await settle();
    // The newer document waits for the older write, so it is the one left on disk.
    expect(h.writes()).toHaveLength(1);
    pending.shift()!();
    await Promise.all([first, again]);
    await settle();
    expect(h.writes()).toHaveLength(2);
    pending.shift()!();
    await second;
    expect(parseCaptureDocument(h.writes()[1]!).doc.shapes).toHaveLength(2);
    expect(h.session.savedHistory).toBe(h.editor.history);
  });
});

describe("outputs", () => {
  const encoded = (resized: boolean): EncodedImage => ({ encoding: "png", bytes: 10, width: 640, height: 360, resized });

  it("copy and close copies the rendered image, saves, closes, and runs once however often it is asked", async () => {
    const h = await loaded();
    h.fake.reply("copy_image", () => encoded(false));
    h.change();
    await Promise.all([h.session.copyAndClose(), h.session.copyAndClose()]);
    await settle();
    expect(h.fake.argsOf("copy_image")).toEqual([new Uint8Array([137, 80, 78, 71])]);
    expect(h.rendered[0]).toBe(h.editor.doc);
    expect(h.writes()).toHaveLength(1);
    expect(h.destroyed()).toBe(1);
  });

  it.each([
    ["the copy", { copy_image: "clipboard busy" }, "Copy failed: clipboard busy"],
    ["the save after the copy", { store_write_doc: "Permission denied (os error 13)" }, "Copied, but saving the edits failed: Permission denied (os error 13)"],
    ["the close after the copy", { "plugin:window|close": "window gone" }, "Copied, but closing failed: window gone"],
  ])("copy and close names the failed step when %s fails, and can be tried again", async (_case, failing, toast) => {
    const h = await loaded();
    h.fake.reply("copy_image", () => encoded(false));
    for (const [cmd, text] of Object.entries(failing)) h.fake.reply(cmd, () => Promise.reject(text));
    h.change();
    await h.session.copyAndClose();
    expect(h.editor.toast).toBe(toast);
    expect(h.destroyed()).toBe(0);
    await h.session.copyAndClose();
    expect(h.fake.argsOf("copy_image")).toHaveLength(2);
  });

  it.each([
    [encoded(true), "Copied at 640×360 to fit the size limit"],
    [encoded(false), "Copied"],
  ])("copy and stay tells how the image went out", async (reply, toast) => {
    const h = await loaded();
    h.fake.reply("copy_image", () => reply);
    h.change();
    await h.session.copyAndStay();
    expect(h.editor.toast).toBe(toast);
    expect(h.writes()).toEqual([]);
    expect(h.fake.argsOf("plugin:window|close")).toEqual([]);
  });

  it("save as PNG sends the image to the dialog, shows a failure and saves no document", async () => {
    const h = await loaded();
    h.change();
    await h.session.saveAsPng();
    expect(h.fake.argsOf("save_image_dialog")).toHaveLength(1);
    expect(h.editor.toast).toBeNull();
    h.fake.reply("save_image_dialog", () => Promise.reject("decode png: bad signature"));
    await h.session.saveAsPng();
    expect(h.editor.toast).toBe("Save failed: decode png: bad signature");
    expect(h.writes()).toEqual([]);
  });

  it("an open text edit becomes part of the output and of the document", async () => {
    const h = await loaded();
    h.fake.reply("copy_image", () => encoded(false));
    h.editor.beginTextEdit(null, { x: 5, y: 5 });
    h.editor.textEdit = { ...h.editor.textEdit!, shape: { ...h.editor.textEdit!.shape, text: "typed" } };
    await h.session.copyAndStay();
    expect(h.editor.textEdit).toBeNull();
    expect(h.rendered[0]!.shapes.map((s) => (s.kind === "text" ? s.text : s.kind))).toEqual(["typed"]);
  });

  it("do nothing before the capture has loaded", async () => {
    const h = harness(envelope(firstDoc()));
    sessions.push(h.session);
    await Promise.all([h.session.copyAndClose(), h.session.copyAndStay(), h.session.saveAsPng()]);
    expect(h.fake.calls.map((c) => c.cmd)).toEqual([]);
  });
});
