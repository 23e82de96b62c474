// The autosave and close request both editors share: a document is written 2 s after its last
// change, writes run one after another, and a close saves first. What differs between the
// editors (what identifies a document, how it is fitted and written) comes in as a SessionDocument.
import type { UnlistenFn } from "../framework";
import type { Settings } from "./types";
import type { windowGlue } from "./windowGlue";

export const AUTOSAVE_DELAY_MS = 2000;

/** A command's error is its text; anything thrown shows as its kind and message. */
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

/** The drawing defaults an editor takes from the settings. */
export interface DrawingDefaults {
  palette: readonly string[];
  color: string;
  width: number;
  returnToSelect: boolean;
}

/** The settings' drawing defaults; a settings change resets the colour and width too. */
export function applyDrawingSettings(editor: DrawingDefaults, settings: Settings): void {
  editor.palette = settings.palette;
  const color = settings.palette[settings.defaultColorIndex] ?? settings.palette[0];
  if (color !== undefined) editor.color = color;
  editor.width = settings.defaultWidth;
  editor.returnToSelect = settings.returnToSelect;
}

/** One editor's document as the session sees it. */
export interface SessionDocument<K> {
  /** The document as it is now; two keys that are `===` store the same text. */
  current(): K;
  /**
   * The text to write for `current` and the key of what it holds. A document the store could not
   * read back is made smaller first (the editor then holds what is written and tells the user);
   * throws the failure's text when even that is too large.
   */
  fit(current: K): { key: K; text: string };
  write(text: string): Promise<unknown>;
  showToast(text: string): void;
}

export type SessionGlue = Pick<typeof windowGlue, "listenWindow" | "onWindowCloseRequested" | "closeWindow">;

export class EditorSession<K> {
  #document: SessionDocument<K> | null = null;
  #saved: K | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  // Writes run one after another, so the last one started is the one that stays on disk.
  #writeQueue: Promise<unknown> = Promise.resolve();
  #writing: { key: K; done: Promise<void> } | null = null;
  // The document whose write failed at a close request; a second close of it lets the window go.
  #closeRefusedFor: { key: K } | null = null;
  #closing: () => void = () => {};
  #unlisten: UnlistenFn[] = [];
  #disposed = false;

  constructor(private readonly glue: SessionGlue) {}

  get disposed(): boolean {
    return this.#disposed;
  }

  /** The key last written (or opened); null before a document is open. */
  get saved(): K | null {
    return this.#saved;
  }

  /** Takes the loaded document as it is now for saved: opening writes nothing. */
  open(document: SessionDocument<K>): void {
    this.#saved = document.current();
    this.#document = document;
  }

  /**
   * Follows the window's settings changes and saves at its close requests, telling `closing`
   * first. When a subscription fails nothing is written any more, and the failure is thrown.
   */
  async listen(onSettings: (settings: Settings) => void, closing: () => void = () => {}): Promise<void> {
    this.#closing = closing;
    try {
      this.#keep(await this.glue.listenWindow<Settings>("settings-changed", onSettings));
      this.#keep(await this.glue.onWindowCloseRequested(() => this.#closeRequested()));
    } catch (error) {
      this.#document = null;
      throw error;
    }
  }

  /** Called whenever the document may have changed: the autosave waits for the last change. */
  changed(): void {
    if (this.#document !== null) this.#restartTimer();
  }

  /**
   * Writes the document when it differs from what is (or is being) written. It counts as saved
   * only once the write succeeded; a failed write is tried again after the autosave delay.
   * Rejects with the failure's text.
   */
  save(): Promise<void> {
    return this.#begin().done;
  }

  /** The same request as the user's close: the close request saves first. */
  async closeWindow(): Promise<void> {
    try {
      await this.glue.closeWindow();
    } catch (error) {
      console.error(error);
    }
  }

  destroy(): void {
    this.#disposed = true;
    this.#cancelTimer();
    for (const unlisten of this.#unlisten.splice(0)) void unlisten().catch(() => {});
  }

  /** Starts the save; `key` is what it writes or tried to write, null when nothing is open. */
  #begin(): { key: K | null; done: Promise<void> } {
    this.#cancelTimer();
    const document = this.#document;
    if (document === null) return { key: null, done: Promise.resolve() };
    const current = document.current();
    // Against the last write started: once it lands, its document is the one on disk.
    if (this.#writing !== null) {
      if (this.#writing.key === current) return { key: current, done: this.#writing.done };
    } else if (current === this.#saved) {
      return { key: current, done: Promise.resolve() };
    }

    let fitted: { key: K; text: string };
    try {
      fitted = document.fit(current);
    } catch (error) {
      // Tried again at the next change, which may make it smaller.
      return { key: current, done: Promise.reject(error) };
    }
    const { key, text } = fitted;
    const done = this.#writeQueue
      .then(() => document.write(text))
      .then(
        () => {
          this.#saved = key;
        },
        (error: unknown) => {
          if (this.#timer === null) this.#restartTimer();
          throw errorText(error);
        },
      )
      .finally(() => {
        if (this.#writing?.done === done) this.#writing = null;
      });
    this.#writing = { key, done };
    this.#writeQueue = done.catch(() => {});
    return { key, done };
  }

  async #closeRequested(): Promise<void> {
    this.#closing();
    const document = this.#document;
    if (document === null) return;
    const { key, done } = this.#begin();
    try {
      await done;
    } catch (error) {
      // Told once already that these edits could not be written: the user closes knowingly.
      if (this.#closeRefusedFor !== null && this.#closeRefusedFor.key === key) return;
      this.#closeRefusedFor = { key: key! };
      document.showToast(`Saving the edits failed: ${errorText(error)}. Close again to discard them.`);
      throw error;
    }
  }

  #restartTimer(): void {
    this.#cancelTimer();
    if (this.#disposed) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.save().catch((error: unknown) => this.#document?.showToast("Saving the edits failed: " + errorText(error)));
    }, AUTOSAVE_DELAY_MS);
  }

  #cancelTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #keep(unlisten: UnlistenFn): void {
    if (this.#disposed) void unlisten().catch(() => {});
    else this.#unlisten.push(unlisten);
  }
}
