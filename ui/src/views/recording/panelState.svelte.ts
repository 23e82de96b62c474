// The recording panel's view state and what its buttons, keys and preview drag do, over
// injected commands and window glue so it runs without a window.
import type { backendCommands } from "../../shared/backendCommands";
import type { RecordingInfo } from "../../shared/types";
import type { windowGlue } from "../../shared/windowGlue";
import { panelKeyAction, pastDragThreshold, primaryHeld, type Point } from "./panelInput";

export type PanelCommands = Pick<
  typeof backendCommands,
  "recordingInfo" | "recordingCopy" | "recordingSaveAs" | "recordingReveal" | "recordingDrag" | "openVideoEditor"
>;

export interface PanelPorts {
  commands: PanelCommands;
  glue: Pick<typeof windowGlue, "closeWindow">;
}

export const COPIED_TEXT = "Copied to clipboard";
export const FLASH_MS = 1800;

export class RecordingPanelState {
  readonly id: string;
  info = $state.raw<RecordingInfo | null>(null);
  // null while no load has failed: a failure with an empty text still counts as one.
  loadError = $state<string | null>(null);
  status = $state("");
  dragPending = $state(false);

  readonly #ports: PanelPorts;
  #dragStart: Point | null = null;
  readonly #timers = new Set<ReturnType<typeof setTimeout>>();
  #disposed = false;

  /** `copied`: whether the copy made when the recording ended worked; the first line says so only then. */
  constructor(id: string, copied: boolean, ports: PanelPorts) {
    this.id = id;
    this.#ports = ports;
    // No timer clears this first text.
    this.status = copied ? COPIED_TEXT : "";
  }

  /** The load error outranks every status; an empty line keeps its height with a space. */
  get statusLine(): string {
    return this.loadError ?? (this.status || " ");
  }

  get isError(): boolean {
    return this.loadError !== null || this.status.startsWith("Error");
  }

  async load(): Promise<void> {
    try {
      this.info = await this.#ports.commands.recordingInfo(this.id);
    } catch (error) {
      this.loadError = String(error);
    }
  }

  /** Every flash has its own timer, which empties the line only if it still shows that text. */
  flash(text: string): void {
    if (this.#disposed) return;
    this.status = text;
    const timer = setTimeout(() => {
      this.#timers.delete(timer);
      if (this.status === text) this.status = "";
    }, FLASH_MS);
    this.#timers.add(timer);
  }

  async #run(action: () => Promise<unknown>, success?: string): Promise<void> {
    try {
      await action();
      if (success !== undefined) this.flash(success);
    } catch (error) {
      this.flash("Error: " + String(error));
    }
  }

  copy = (): Promise<void> => this.#run(() => this.#ports.commands.recordingCopy(this.id), COPIED_TEXT);

  // The save's own outcome is reported by the native side once the dialog closes.
  saveAs = (): Promise<void> => this.#run(() => this.#ports.commands.recordingSaveAs(this.id));

  reveal = (): Promise<void> => this.#run(() => this.#ports.commands.recordingReveal(this.id));

  edit = (): Promise<void> =>
    this.#run(async () => {
      await this.#ports.commands.openVideoEditor(this.id);
      await this.#ports.glue.closeWindow();
    });

  close = (): Promise<void> => this.#run(() => this.#ports.glue.closeWindow());

  pointerDown(event: { button: number; clientX: number; clientY: number }): void {
    if (event.button === 0) this.#dragStart = { x: event.clientX, y: event.clientY };
  }

  pointerMove(event: { buttons: number; clientX: number; clientY: number }): void {
    if (!primaryHeld(event.buttons)) {
      this.#dragStart = null;
      return;
    }
    const start = this.#dragStart;
    if (!start || this.dragPending) return;
    if (!pastDragThreshold(start, { x: event.clientX, y: event.clientY })) return;
    this.#dragStart = null;
    void this.#drag();
  }

  pointerUp(): void {
    this.#dragStart = null;
  }

  // The command answers only when the drop or the cancel has happened.
  async #drag(): Promise<void> {
    this.dragPending = true;
    try {
      if (await this.#ports.commands.recordingDrag(this.id)) await this.#ports.glue.closeWindow();
    } catch (error) {
      this.flash("Error: " + String(error));
    } finally {
      this.dragPending = false;
    }
  }

  /** Window-wide, whatever has the focus; the key's own default action still happens. */
  keyDown(event: { key: string; ctrlKey: boolean; preventDefault?: () => void }): void {
    const action = panelKeyAction(event);
    if (action === "close") void this.close();
    else if (action === "copy") {
      // The web view's own Copy of Ctrl+C would take the clipboard back from the video; Enter
      // keeps its default, which presses a focused button.
      if (event.key !== "Enter") event.preventDefault?.();
      void this.copy();
    }
  }

  dispose(): void {
    this.#disposed = true;
    for (const timer of this.#timers) clearTimeout(timer);
    this.#timers.clear();
  }
}
