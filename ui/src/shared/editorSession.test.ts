import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTOSAVE_DELAY_MS, EditorSession, errorText, type SessionDocument, type SessionGlue } from "./editorSession";
import type { Settings } from "./types";

const DISK_FULL = "No space left on device (os error 28)";

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

// A window as the framework runs it: a close asks the registered callback first, and the window
// goes unless that rejects.
function fakeWindow() {
  let onClose: (() => Promise<void>) | null = null;
  let onSettings: ((s: Settings) => void) | null = null;
  const state = { destroyed: 0, unlistened: 0 };
  const glue: SessionGlue = {
    listenWindow: async <T>(event: string, handler: (payload: T) => void) => {
      expect(event).toBe("settings-changed");
      onSettings = handler as (s: Settings) => void;
      return async () => void state.unlistened++;
    },
    onWindowCloseRequested: async (callback) => {
      onClose = callback;
      return async () => {
        state.unlistened++;
        onClose = null;
      };
    },
    closeWindow: async () => {
      if (onClose !== null) {
        try {
          await onClose();
        } catch {
          return;
        }
      }
      state.destroyed++;
    },
  };
  return { glue, state, settings: (s: Settings) => onSettings?.(s) };
}

// A document keyed by its text. Texts longer than `limit` are fitted to their first `limit`
// characters (the editor keeping that), or refused when `refuse` is set.
class FakeDocument implements SessionDocument<string> {
  text = "opened";
  limit = Infinity;
  refuse = false;
  readonly toasts: string[] = [];
  readonly writes: string[] = [];
  // Each write waits for `release` when held; else it fails while `failures` lasts.
  held = false;
  failures = 0;
  readonly #pending: (() => void)[] = [];

  current(): string {
    return this.text;
  }
  fit(current: string): { key: string; text: string } {
    if (current.length <= this.limit) return { key: current, text: current };
    if (this.refuse) throw "too large";
    this.text = current.slice(0, this.limit);
    this.toasts.push("dropped");
    return { key: this.text, text: this.text };
  }
  write(text: string): Promise<unknown> {
    this.writes.push(text);
    if (this.held) return new Promise((resolve) => this.#pending.push(() => resolve(null)));
    if (this.failures > 0) {
      this.failures--;
      return Promise.reject(DISK_FULL);
    }
    return Promise.resolve(null);
  }
  showToast(text: string): void {
    this.toasts.push(text);
  }
  release(): void {
    this.#pending.shift()!();
  }
}

let sessions: EditorSession<string>[] = [];
async function opened(closing?: () => void) {
  const window = fakeWindow();
  const session = new EditorSession<string>(window.glue);
  sessions.push(session);
  const doc = new FakeDocument();
  const settings: Settings[] = [];
  session.open(doc);
  await session.listen((s) => settings.push(s), closing);
  const edit = (text: string) => {
    doc.text = text;
    session.changed();
  };
  return { window, session, doc, settings, edit };
}

beforeEach(() => {
  sessions = [];
  vi.useFakeTimers();
});
afterEach(() => {
  for (const s of sessions) s.destroy();
  vi.useRealTimers();
});

describe("errorText", () => {
  it.each([
    ["a command's text stays as it is", DISK_FULL, DISK_FULL],
    ["a thrown error shows its kind", new TypeError("x is undefined"), "TypeError: x is undefined"],
  ])("%s", (_case, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe("autosave", () => {
  it("takes the opened document for saved, and writes the last of a burst once, after the delay", async () => {
    const { session, doc, edit } = await opened();
    expect(session.saved).toBe("opened");
    for (const text of ["a", "ab", "abc"]) {
      edit(text);
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    }
    await settle();
    expect(doc.writes).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(doc.writes).toEqual(["abc"]);
    expect(session.saved).toBe("abc");
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toHaveLength(1);
  });

  it("writes nothing when the document came back to the saved one, or before one is open", async () => {
    const { doc, edit } = await opened();
    edit("a");
    edit("opened");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toEqual([]);

    const unopened = new EditorSession<string>(fakeWindow().glue);
    sessions.push(unopened);
    unopened.changed();
    await expect(unopened.save()).resolves.toBeUndefined();
    expect(unopened.saved).toBeNull();
  });

  it("follows settings changes until destroyed, which also ends the pending autosave", async () => {
    const { window, session, doc, settings, edit } = await opened();
    const changed = { palette: ["#000000"] } as Settings;
    window.settings(changed);
    expect(settings).toEqual([changed]);
    edit("a");
    session.destroy();
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toEqual([]);
    expect(window.state.unlistened).toBe(2);
  });
});

describe("a save in flight", () => {
  it("is shared by a save of the same document; a change waits for it and is written after", async () => {
    const { session, doc, edit } = await opened();
    doc.held = true;
    edit("a");
    const first = session.save();
    const again = session.save();
    await settle();
    expect(doc.writes).toEqual(["a"]);

    edit("b");
    const second = session.save();
    await settle();
    expect(doc.writes).toEqual(["a"]);
    doc.release();
    await Promise.all([first, again]);
    expect(session.saved).toBe("a");
    await settle();
    expect(doc.writes).toEqual(["a", "b"]);
    doc.release();
    await second;
    expect(session.saved).toBe("b");
  });

  it("is followed by a write of the saved document when the edits return to it meanwhile", async () => {
    const { session, doc, edit } = await opened();
    doc.held = true;
    edit("a");
    const a = session.save();
    edit("opened");
    const back = session.save();
    await settle();
    doc.release();
    await a;
    await settle();
    doc.release();
    await back;
    expect(doc.writes).toEqual(["a", "opened"]);
    expect(session.saved).toBe("opened");
  });
});

describe("a document past the size limit", () => {
  it("is written as fitted and keyed by what was written; one that cannot fit is refused and not retried", async () => {
    const { session, doc, edit } = await opened();
    doc.limit = 3;
    edit("abcdef");
    await session.save();
    expect([doc.writes, session.saved, doc.toasts]).toEqual([["abc"], "abc", ["dropped"]]);

    doc.refuse = true;
    edit("uvwxyz");
    await expect(session.save()).rejects.toBe("too large");
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toEqual(["abc"]);
  });
});

describe("a failed save", () => {
  it("rejects with the error's text, leaves the document unsaved and is retried until it goes through", async () => {
    const { session, doc, edit } = await opened();
    doc.failures = 2;
    edit("a");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.toasts).toEqual([`Saving the edits failed: ${DISK_FULL}`]);
    expect(session.saved).toBe("opened");
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toEqual(["a", "a", "a"]);
    expect(session.saved).toBe("a");
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(doc.writes).toHaveLength(3);

    doc.write = () => Promise.reject(new Error("disk gone"));
    edit("b");
    await expect(session.save()).rejects.toBe("Error: disk gone");
  });
});

describe("a close request", () => {
  it("writes the changed document at once, tells `closing` first, and lets the window go", async () => {
    const order: string[] = [];
    const { window, session, doc, edit } = await opened(() => order.push("closing"));
    doc.write = (text) => {
      order.push(`write ${text}`);
      return Promise.resolve(null);
    };
    edit("a");
    await session.closeWindow();
    expect(order).toEqual(["closing", "write a"]);
    expect(window.state.destroyed).toBe(1);
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await settle();
    expect(order).toHaveLength(2);
  });

  it("of an unchanged document writes nothing", async () => {
    const { window, session, doc } = await opened();
    await session.closeWindow();
    expect(doc.writes).toEqual([]);
    expect(window.state.destroyed).toBe(1);
  });

  it("while the same document is being written waits for that write and sends it once", async () => {
    const { window, session, doc, edit } = await opened();
    doc.held = true;
    edit("a");
    const saving = session.save();
    const closing = session.closeWindow();
    await settle();
    expect(window.state.destroyed).toBe(0);
    doc.release();
    await Promise.all([saving, closing]);
    expect(doc.writes).toEqual(["a"]);
    expect(window.state.destroyed).toBe(1);
  });

  it("keeps the window when the write fails, told once; a second close of the same edits lets it go", async () => {
    const closings: number[] = [];
    const { window, session, doc, edit } = await opened(() => closings.push(1));
    doc.failures = 10;
    edit("a");
    await session.closeWindow();
    expect(window.state.destroyed).toBe(0);
    expect(doc.toasts).toEqual([`Saving the edits failed: ${DISK_FULL}. Close again to discard them.`]);

    // A new change is a new set of edits: its first failed close keeps the window again.
    edit("b");
    await session.closeWindow();
    expect(window.state.destroyed).toBe(0);
    expect(doc.toasts).toHaveLength(2);
    await session.closeWindow();
    expect(window.state.destroyed).toBe(1);
    expect(closings).toHaveLength(3);
    expect(doc.writes).toEqual(["a", "b", "b"]);
  });

  it("counts edits fitted at a failed close as the same edits at the next close", async () => {
    const { window, session, doc, edit } = await opened();
    doc.limit = 3;
    doc.failures = 10;
    edit("abcdef");
    await session.closeWindow();
    expect(window.state.destroyed).toBe(0);
    await session.closeWindow();
    expect(window.state.destroyed).toBe(1);
    expect(doc.writes).toEqual(["abc", "abc"]);
  });

  it("closes normally once a retried write went through", async () => {
    const { window, session, doc, edit } = await opened();
    doc.failures = 1;
    edit("a");
    await session.closeWindow();
    expect(window.state.destroyed).toBe(0);
    await session.closeWindow();
    expect(window.state.destroyed).toBe(1);
    expect(session.saved).toBe("a");
  });
});

describe("a failed subscription", () => {
  it("is thrown, and nothing is written after it", async () => {
    const { glue } = fakeWindow();
    const session = new EditorSession<string>({ ...glue, onWindowCloseRequested: () => Promise.reject("no window") });
    sessions.push(session);
    const doc = new FakeDocument();
    session.open(doc);
    await expect(session.listen(() => {})).rejects.toBe("no window");
    doc.text = "a";
    session.changed();
    vi.advanceTimersByTime(10 * AUTOSAVE_DELAY_MS);
    await session.save();
    expect(doc.writes).toEqual([]);
  });
});
