// One editor window's tie to its stored capture: loading, the envelope the shared session
// autosaves and writes at a close, and the three outputs (copy and close, copy and stay, save
// through a dialog). Plain TypeScript over injected ports, so the timing rules can be tested with
// fake timers and a fake backend.
import type { backendCommands } from "../../shared/backendCommands";
import { normalizeDocument, type AnnotationDoc } from "../../shared/editor/annotationModel";
import { loadHistory, type HistoryTree } from "../../shared/editor/historyTree";
import { DOCUMENT_LIMIT_BYTES, droppedStatesNotice, fitHistory, stateText, utf8Length } from "../../shared/editor/historySize";
import type { LoadedBackground } from "../../shared/editor/shapeRenderer";
import {
  applyDrawingSettings,
  EditorSession,
  errorText,
  type DrawingDefaults,
  type SessionDocument,
  type SessionGlue,
} from "../../shared/editorSession";
import type { LoadedCapture, Settings } from "../../shared/types";
import type { windowGlue } from "../../shared/windowGlue";

/** What the session reads and sets of the editor state. */
export interface SessionEditor extends DrawingDefaults {
  readonly id: string;
  readonly history: HistoryTree;
  readonly doc: AnnotationDoc;
  readonly textEdit: unknown;
  load(doc: AnnotationDoc, history: HistoryTree | null): void;
  /** Puts a history in place of the current one that leads to the same document. */
  replaceHistory(history: HistoryTree): void;
  commitTextEdit(): void;
  showToast(text: string): void;
}

export interface SessionPorts {
  commands: Pick<typeof backendCommands, "storeLoad" | "settingsGet" | "storeWriteDoc" | "copyImage" | "saveImageDialog">;
  glue: SessionGlue & Pick<typeof windowGlue, "assetUrl">;
  loadBackground(url: string): Promise<LoadedBackground>;
  renderPng(doc: AnnotationDoc, bitmap: ImageBitmap, pixels: ImageData | null): Promise<Uint8Array>;
  /** The largest envelope written; DOCUMENT_LIMIT_BYTES unless a test sets a smaller one. */
  documentLimit?: number;
}

/** A capture handed over with the editor's open, as store_load and settings_get would answer. */
export interface HandedCapture {
  capture: LoadedCapture;
  settings: Settings;
}

/** What the view shows: nothing yet, the editor over this background, or the load error. */
export interface SessionView {
  background: LoadedBackground | null;
  loadError: string | null;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored envelope {doc, history} read from its text; a file without a usable doc is refused. */
export function parseCaptureDocument(json: string): { doc: AnnotationDoc; history: unknown } {
  const stored: unknown = JSON.parse(json);
  if (!isRecord(stored)) throw "capture document is not a JSON object";
  const doc = stored.doc;
  if (!isRecord(doc) || !isRecord(doc.background) || !Array.isArray(doc.shapes) || !Array.isArray(doc.markerOrder)) {
    throw "capture document holds no annotation document";
  }
  return { doc: doc as unknown as AnnotationDoc, history: stored.history ?? null };
}

function envelopeParts(docText: string, history: HistoryTree): { head: string; tail: string } {
  return {
    head: `{"doc":${docText},"history":{"nodes":{`,
    tail: `},"rootId":${JSON.stringify(history.rootId)},"currentId":${JSON.stringify(history.currentId)}}}`,
  };
}

function envelopeText(docText: string, history: HistoryTree): string {
  const { head, tail } = envelopeParts(docText, history);
  return head + [...history.nodes.values()].map((n) => stateText(n).text).join(",") + tail;
}

/** The envelope as it is written: keys in the order doc, history, without white space. */
export function captureDocumentJson(doc: AnnotationDoc, history: HistoryTree): string {
  return envelopeText(JSON.stringify(doc), history);
}

/**
 * The envelope to write, no larger than `limit` bytes: the oldest states of the history are
 * dropped until it fits (the current state and the way to it stay), and `dropped` says how many
 * went. Null when even the current state's line alone is too large.
 */
export function fitCaptureDocument(
  doc: AnnotationDoc,
  history: HistoryTree,
  limit: number = DOCUMENT_LIMIT_BYTES,
): { json: string; history: HistoryTree; dropped: number } | null {
  const docText = JSON.stringify(doc);
  const docBytes = utf8Length(docText);
  // UTF-8 lengths add up over the parts: no part ends inside a character.
  const size = (tree: HistoryTree) => {
    const { head, tail } = envelopeParts("", tree);
    let total = docBytes + utf8Length(head) + utf8Length(tail) + Math.max(tree.nodes.size - 1, 0);
    for (const n of tree.nodes.values()) total += stateText(n).bytes;
    return total;
  };
  const fitted = fitHistory(history, size, limit);
  if (fitted === null) return null;
  return { json: envelopeText(docText, fitted), history: fitted, dropped: history.nodes.size - fitted.nodes.size };
}

export class ImageEditorSession {
  readonly view: SessionView = { background: null, loadError: null };

  readonly #session: EditorSession<HistoryTree>;
  #copyClosing = false;

  constructor(
    readonly editor: SessionEditor,
    readonly ports: SessionPorts,
    private readonly changed: (view: SessionView) => void = () => {},
  ) {
    this.#session = new EditorSession(ports.glue);
  }

  get loaded(): boolean {
    return this.view.background !== null && this.view.loadError === null;
  }

  /** The history value last written (or loaded); compared by identity. */
  get savedHistory(): HistoryTree | null {
    return this.#session.saved;
  }

  applySettingsToEditor(settings: Settings): void {
    applyDrawingSettings(this.editor, settings);
  }

  /**
   * Loads the capture once, from what was handed over or else by asking the native side; a
   * failure becomes the load error and nothing is ever written.
   */
  async load(handed?: HandedCapture): Promise<void> {
    const { commands, glue } = this.ports;
    const session = this.#session;
    try {
      const [capture, settings] = handed
        ? [handed.capture, handed.settings]
        : await Promise.all([commands.storeLoad(this.editor.id), commands.settingsGet()]);
      if (session.disposed) return;
      this.applySettingsToEditor(settings);
      const stored = parseCaptureDocument(capture.json);
      const background = await this.ports.loadBackground(glue.assetUrl(capture.pngPath));
      if (session.disposed) return;
      const doc = normalizeDocument({
        ...stored.doc,
        background: { ...stored.doc.background, width: background.width, height: background.height },
      });
      this.editor.load(doc, stored.history === null ? null : loadHistory(stored.history, doc));
      session.open(this.#document());
      this.#show({ background });
      await session.listen((s) => this.applySettingsToEditor(s));
    } catch (error) {
      if (!session.disposed) this.#show({ loadError: errorText(error) });
    }
  }

  /** Called whenever the editor's history may have become another value. */
  historyChanged(): void {
    if (!this.loaded || this.editor.history === this.#session.saved) return;
    this.#session.changed();
  }

  /**
   * Writes the document when its history differs from the last one written. The history counts
   * as saved only once the write succeeded; a failed write is tried again after the autosave delay.
   */
  saveDocument(): Promise<void> {
    return this.#session.save();
  }

  async copyAndClose(): Promise<void> {
    if (!this.loaded || this.#copyClosing) return;
    this.#copyClosing = true;
    // Names the step that failed, so a copy that went through is not reported as failed.
    let failedPrefix = "Copy failed: ";
    try {
      await this.ports.commands.copyImage(await this.#renderOutput());
      failedPrefix = "Copied, but saving the edits failed: ";
      await this.saveDocument();
      failedPrefix = "Copied, but closing failed: ";
      await this.ports.glue.closeWindow();
    } catch (error) {
      this.editor.showToast(failedPrefix + errorText(error));
      this.#copyClosing = false;
    }
  }

  async copyAndStay(): Promise<void> {
    if (!this.loaded) return;
    try {
      const reply = await this.ports.commands.copyImage(await this.#renderOutput());
      this.editor.showToast(
        reply.resized ? `Copied at ${reply.width}×${reply.height} to fit the size limit` : "Copied",
      );
    } catch (error) {
      this.editor.showToast("Copy failed: " + errorText(error));
    }
  }

  async saveAsPng(): Promise<void> {
    if (!this.loaded) return;
    try {
      await this.ports.commands.saveImageDialog(await this.#renderOutput());
    } catch (error) {
      this.editor.showToast("Save failed: " + errorText(error));
    }
  }

  /** Closing without copying: the close request saves first (once loaded) and then the window goes. */
  close(): Promise<void> {
    return this.#session.closeWindow();
  }

  destroy(): void {
    this.#session.destroy();
  }

  // The capture as the session keys, fits and writes it: by history value, as an envelope.
  #document(): SessionDocument<HistoryTree> {
    const { editor, ports } = this;
    return {
      current: () => editor.history,
      fit: (history) => {
        // A document the store could not read back is never written: the oldest states go first,
        // and the editor keeps the history that was written, so every state it shows is stored.
        const fitted = fitCaptureDocument(editor.doc, history, ports.documentLimit);
        if (fitted === null) {
          throw "the capture is larger than 128 MiB even without its earlier states; the last saved version stays";
        }
        if (fitted.dropped === 0) return { key: history, text: fitted.json };
        editor.replaceHistory(fitted.history);
        editor.showToast(droppedStatesNotice(fitted.dropped, "capture"));
        return { key: fitted.history, text: fitted.json };
      },
      write: (json) => ports.commands.storeWriteDoc(editor.id, json),
      showToast: (text) => editor.showToast(text),
    };
  }

  async #renderOutput(): Promise<Uint8Array<ArrayBuffer>> {
    if (this.editor.textEdit) this.editor.commitTextEdit();
    const { bitmap, pixels } = this.view.background!;
    return (await this.ports.renderPng(this.editor.doc, bitmap, pixels)) as Uint8Array<ArrayBuffer>;
  }

  #show(patch: Partial<SessionView>): void {
    Object.assign(this.view, patch);
    this.changed(this.view);
  }
}
