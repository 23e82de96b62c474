// The updates panel's view state over injected commands and events, so it runs without a window.
import type { UnlistenFn } from "../../framework";
import type { backendCommands } from "../../shared/backendCommands";
import type { UpdateStatus } from "../../shared/types";
import type { windowGlue } from "../../shared/windowGlue";
import { downloadPercent, errorLine, messageLine, offeredVersion, phaseIsWorking, versionLine } from "./updatesText";

export const STATUS_EVENT = "update-status";

export interface UpdatesPorts {
  commands: Pick<typeof backendCommands, "updateStatus" | "checkForUpdates" | "installUpdate">;
  glue: Pick<typeof windowGlue, "listenWindow">;
}

export class UpdatesPanelState {
  status = $state.raw<UpdateStatus | null>(null);
  /** The failure of this panel's own last command or of its start. */
  error = $state("");
  busy = $state(false);

  readonly #ports: UpdatesPorts;
  #unlisten: UnlistenFn | null = null;
  #removed = false;

  constructor(ports: UpdatesPorts) {
    this.#ports = ports;
  }

  // Another window's operation disables this panel too, through its events.
  readonly disabled = $derived(this.busy || phaseIsWorking(this.status));
  readonly percent = $derived(downloadPercent(this.status));
  readonly version = $derived(versionLine(this.status));
  readonly message = $derived(messageLine(this.status));
  readonly offered = $derived(offeredVersion(this.status));
  readonly notes = $derived(this.status?.notes || null);
  readonly errorText = $derived(errorLine(this.error, this.status));
  readonly downloading = $derived(this.status?.phase === "downloading");

  async start(): Promise<void> {
    try {
      const unlisten = await this.#ports.glue.listenWindow<UpdateStatus>(STATUS_EVENT, (payload) => {
        this.status = payload;
      });
      if (this.#removed) {
        await unlisten();
        return;
      }
      this.#unlisten = unlisten;
      this.status = await this.#ports.commands.updateStatus();
    } catch (error) {
      // Later events still reach the panel when the subscription was made.
      this.error = String(error);
    }
  }

  /** A check that fails replies normally; its text arrives in the status's `error`. */
  check = async (): Promise<void> => {
    this.error = "";
    this.busy = true;
    try {
      this.status = await this.#ports.commands.checkForUpdates();
    } catch (error) {
      this.error = String(error);
    } finally {
      this.busy = false;
    }
  };

  /** The status of an install comes only from the events; a successful one never returns. */
  install = async (): Promise<void> => {
    this.error = "";
    this.busy = true;
    try {
      await this.#ports.commands.installUpdate();
    } catch (error) {
      this.error = String(error);
    } finally {
      this.busy = false;
    }
  };

  dispose(): void {
    this.#removed = true;
    const unlisten = this.#unlisten;
    this.#unlisten = null;
    void unlisten?.().catch(() => {});
  }
}
