// One video editor window's tie to its recording: opening the project, and the edit document
// that the shared session autosaves and writes at a close. Plain TypeScript over injected ports,
// so the timing rules can be tested with fake timers and a fake backend; the controller comes
// from a port, whatever builds it.
import type { backendCommands } from "../../shared/backendCommands";
import { DOCUMENT_LIMIT_BYTES, droppedStatesNotice } from "../../shared/editor/historySize";
import {
  applyDrawingSettings,
  EditorSession,
  errorText,
  type DrawingDefaults,
  type SessionDocument,
  type SessionGlue,
} from "../../shared/editorSession";
import { parseRecordingEvents, type RecordingEvents } from "./timeWarp";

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
export interface VideoSessionEditor extends DrawingDefaults {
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
  glue: SessionGlue;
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

  readonly #session: EditorSession<string>;

  constructor(
    readonly id: string,
    readonly ports: VideoSessionPorts<C>,
    private readonly changed: (view: VideoSessionView<C>) => void = () => {},
  ) {
    this.#session = new EditorSession(ports.glue);
  }

  get loaded(): boolean {
    return this.view.controller !== null && this.view.loadError === null;
  }

  /** The text last written (or loaded). */
  get savedText(): string | null {
    return this.#session.saved;
  }

  /** Opens the project once; a failure becomes the load error and nothing is ever written. */
  async load(): Promise<void> {
    const { commands } = this.ports;
    const session = this.#session;
    try {
      const [project, settings] = await Promise.all([
        commands.videoOpen(this.id) as Promise<VideoProject>,
        commands.settingsGet(),
      ]);
      if (session.disposed) return;
      const events = parseRecordingEvents(project.eventsJson, project.width, project.height, project.durationMs);
      const controller = this.ports.openController(project, events);
      const { editor } = controller;
      applyDrawingSettings(editor, settings);
      // Opening writes nothing: only a text that differs from the loaded one is saved.
      session.open(this.#document(controller));
      this.#show({ controller });
      await session.listen(
        (s) => applyDrawingSettings(editor, s),
        () => this.ports.abortExport(),
      );
    } catch (error) {
      if (!session.disposed) this.#show({ controller: null, loadError: errorText(error) });
    }
  }

  /** Called whenever the history or the set of tracks may have changed. */
  documentChanged(): void {
    if (this.loaded) this.#session.changed();
  }

  /**
   * Writes the edit document when its text differs from what is (or is being) written. The text
   * counts as saved only once the write succeeded; a failed write is tried again after the
   * autosave delay. Rejects with the failure's text.
   */
  saveEdits(): Promise<void> {
    return this.#session.save();
  }

  /** Closing on Escape: the close request saves first and then the window goes. */
  close(): Promise<void> {
    return this.#session.closeWindow();
  }

  destroy(): void {
    this.#session.destroy();
  }

  // The edit document as the session keys, fits and writes it: by its whole text.
  #document(controller: C): SessionDocument<string> {
    return {
      current: () => controller.serialize(),
      // What the native side could not read back is never written: the oldest states go first,
      // and the user is told.
      fit: () => {
        const fitted = controller.serializeWithin(this.ports.documentLimit ?? DOCUMENT_LIMIT_BYTES);
        if (fitted === null) throw "the edit is larger than 128 MiB even without its earlier states; the last saved version stays";
        if (fitted.dropped > 0) controller.editor.showToast(droppedStatesNotice(fitted.dropped, "edit"));
        return { key: fitted.text, text: fitted.text };
      },
      write: (text) => this.ports.commands.videoSaveEdit(this.id, text),
      showToast: (text) => controller.editor.showToast(text),
    };
  }

  #show(patch: Partial<VideoSessionView<C>>): void {
    Object.assign(this.view, patch);
    this.changed(this.view);
  }
}
