// One video editor window's tie to its recording: opening the project, the autosave of the edit
// document and the close request. Plain TypeScript over injected ports, so the timing rules can be
// tested with fake timers and a fake backend; the controller comes from a port, whatever builds it.
import type { UnlistenFn } from "../../framework";
import type { backendCommands } from "../../shared/backendCommands";
import type { Settings } from "../../shared/types";
import type { windowGlue } from "../../shared/windowGlue";
import { DOCUMENT_LIMIT_BYTES, droppedStatesNotice } from "../../shared/editor/historySize";
import { errorText } from "../editor/imageEditorSession";
import { parseRecordingEvents, type RecordingEvents } from "./timeWarp";

export const AUTOSAVE_DELAY_MS = 2000;

/** What `video_open` answers. */
export interface VideoProject {
  id: string;
  masterPath: string;
  posterPath: string;
  width: number;
  height: number;
  durationMs: number;
  eventsJson: string;
  /** The stored edit document's text; null when there is none. */
  editJson: string | null;
}

/** What the session reads and sets of the editor state. */
export interface VideoSessionEditor {
  palette: readonly string[];
  color: string;
  width: number;
  returnToSelect: boolean;
  showToast(text: string): void;
}

/** What the session needs of the loaded controller. */
export interface VideoSessionController {
  readonly editor: VideoSessionEditor;
  /** The edit document's whole text as it would be stored now. */
  serialize(): string;
  /** The text within `limit` bytes, the oldest states dropped from the history; null when it cannot be. */
  serializeWithin(limit: number): { text: string; dropped: number } | null;
}

export interface VideoSessionPorts<C extends VideoSessionController> {
  commands: Pick<typeof backendCommands, "videoOpen" | "settingsGet" | "videoSaveEdit">;
  glue: Pick<typeof windowGlue, "listenWindow" | "onWindowCloseRequested" | "closeWindow">;
  /**
   * Builds the controller over the project and loads the project's `editJson` into it (null or
   * empty: a fresh document); throws when that text is not an edit document.
   */
  openController(project: VideoProject, events: RecordingEvents): C;
  /** Told first when the window is asked to close, so a running export stops. */
  abortExport(): void;
  /** The largest edit written; DOCUMENT_LIMIT_BYTES unless a test sets a smaller one. */
  documentLimit?: number;
}

/** What the view shows: nothing yet, the editor over this controller, or the failure to open. */
export interface VideoSessionView<C> {
  controller: C | null;
  loadError: string | null;
}

export class VideoEditorSession<C extends VideoSessionController> {
  readonly view: VideoSessionView<C> = { controller: null, loadError: null };

  #saved: string | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  // Writes run one after another, so the last one started is the one that stays on disk.
  #writeQueue: Promise<unknown> = Promise.resolve();
  #writing: { text: string; done: Promise<void> } | null = null;
  // The text whose write failed at a close request; a second close of it lets the window go.
  #closeRefusedFor: string | null = null;
  #unlisten: UnlistenFn[] = [];
  #disposed = false;

  constructor(
    readonly id: string,
    readonly ports: VideoSessionPorts<C>,
    private readonly changed: (view: VideoSessionView<C>) => void = () => {},
  ) {}

  get loaded(): boolean {
    return this.view.controller !== null && this.view.loadError === null;
  }

  /** The text last written (or loaded). */
  get savedText(): string | null {
    return this.#saved;
  }

  /** The drawing defaults of the settings; a settings change resets the colour and width too. */
  #applySettings(editor: VideoSessionEditor, settings: Settings): void {
    editor.palette = settings.palette;
    const color = settings.palette[settings.defaultColorIndex] ?? settings.palette[0];
    if (color !== undefined) editor.color = color;
    editor.width = settings.defaultWidth;
    editor.returnToSelect = settings.returnToSelect;
  }

  /** Opens the project once; a failure becomes the load error and nothing is ever written. */
  async load(): Promise<void> {
    const { commands, glue } = this.ports;
    try {
      const [project, settings] = await Promise.all([
        commands.videoOpen(this.id) as Promise<VideoProject>,
        commands.settingsGet(),
      ]);
      if (this.#disposed) return;
      const events = parseRecordingEvents(project.eventsJson, project.width, project.height, project.durationMs);
      const controller = this.ports.openController(project, events);
      this.#applySettings(controller.editor, settings);
      // Opening writes nothing: only a text that differs from the loaded one is saved.
      this.#saved = controller.serialize();
      this.#show({ controller });
      const { editor } = controller;
      this.#keep(await glue.listenWindow<Settings>("settings-changed", (s) => this.#applySettings(editor, s)));
      this.#keep(await glue.onWindowCloseRequested(() => this.#closeRequested()));
    } catch (error) {
      if (!this.#disposed) this.#show({ controller: null, loadError: errorText(error) });
    }
  }

  /** Called whenever the history or the set of tracks may have changed. */
  documentChanged(): void {
    if (this.loaded) this.#restartTimer();
  }

  /**
   * Writes the edit document when its text differs from what is (or is being) written. The text
   * counts as saved only once the write succeeded; a failed write is tried again after the
   * autosave delay. Rejects with the failure's text.
   */
  saveEdits(): Promise<void> {
    this.#cancelTimer();
    const controller = this.loaded ? this.view.controller! : null;
    if (controller === null) return Promise.resolve();
    try {
      return this.#save(this.#textToSave(controller));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** Closing on Escape: the close request saves first and then the window goes. */
  async close(): Promise<void> {
    try {
      await this.ports.glue.closeWindow();
    } catch (error) {
      console.error(error);
    }
  }

  destroy(): void {
    this.#disposed = true;
    this.#cancelTimer();
    for (const unlisten of this.#unlisten.splice(0)) void unlisten().catch(() => {});
  }

  #save(text: string): Promise<void> {
    this.#cancelTimer();
    // Against the last write started: once it lands, its text is the one on disk.
    if (this.#writing !== null) {
      if (this.#writing.text === text) return this.#writing.done;
    } else if (text === this.#saved) {
      return Promise.resolve();
    }

    const done = this.#writeQueue
      .then(() => this.ports.commands.videoSaveEdit(this.id, text))
      .then(
        () => {
          this.#saved = text;
        },
        (error: unknown) => {
          if (this.#timer === null) this.#restartTimer();
          throw errorText(error);
        },
      )
      .finally(() => {
        if (this.#writing?.done === done) this.#writing = null;
      });
    this.#writing = { text, done };
    this.#writeQueue = done.catch(() => {});
    return done;
  }

  async #closeRequested(): Promise<void> {
    this.ports.abortExport();
    const controller = this.view.controller;
    if (controller === null || !this.loaded) return;
    let text = controller.serialize();
    try {
      text = this.#textToSave(controller);
      await this.#save(text);
    } catch (error) {
      // Told once already that these edits could not be written: the user closes knowingly.
      if (this.#closeRefusedFor === text) return;
      this.#closeRefusedFor = text;
      controller.editor.showToast(`Saving the edits failed: ${errorText(error)}. Close again to discard them.`);
      throw error;
    }
  }

  // What the native side could not read back is never written: the oldest states go first, and
  // the user is told. Throws when even that is too large.
  #textToSave(controller: C): string {
    const fitted = controller.serializeWithin(this.ports.documentLimit ?? DOCUMENT_LIMIT_BYTES);
    if (fitted === null) throw "the edit is larger than 128 MiB even without its earlier states; the last saved version stays";
    if (fitted.dropped > 0) controller.editor.showToast(droppedStatesNotice(fitted.dropped, "edit"));
    return fitted.text;
  }

  #restartTimer(): void {
    this.#cancelTimer();
    if (this.#disposed) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.saveEdits().catch((error: unknown) =>
        this.view.controller?.editor.showToast("Saving the edits failed: " + errorText(error)),
      );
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

  #show(patch: Partial<VideoSessionView<C>>): void {
    Object.assign(this.view, patch);
    this.changed(this.view);
  }
}
