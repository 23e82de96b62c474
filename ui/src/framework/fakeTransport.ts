// A transport for tests: records every call and answers from replies set per command.
import type { InvokeArgs, Transport } from "./ipc";

type Reply = (args: InvokeArgs | undefined) => unknown;

export class FakeTransport implements Transport {
  readonly calls: { cmd: string; args: InvokeArgs | undefined }[] = [];
  readonly #replies = new Map<string, Reply>();

  /** Answers `cmd` with what `reply` returns; a throw or rejection becomes the command's error. */
  reply(cmd: string, reply: Reply): this {
    this.#replies.set(cmd, reply);
    return this;
  }

  argsOf(cmd: string): (InvokeArgs | undefined)[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  async invoke(cmd: string, args?: InvokeArgs): Promise<unknown> {
    this.calls.push({ cmd, args });
    const reply = this.#replies.get(cmd);
    return reply ? await reply(args) : null;
  }
}

/**
 * Events between several fake windows, for views whose instances talk to one another:
 * an emit reaches every window's handlers at once, in the order sent.
 */
export class FakeEventBus {
  readonly #windows = new Map<string, Map<string, Set<(payload: unknown) => void>>>();

  /** The event half of `windowGlue` as the window labelled `label` sees it. */
  window(label: string) {
    const handlers = new Map<string, Set<(payload: unknown) => void>>();
    this.#windows.set(label, handlers);
    return {
      listenWindow: async <T = unknown>(event: string, handler: (payload: T) => void) => {
        const set = handlers.get(event) ?? new Set();
        handlers.set(event, set);
        const entry = handler as (payload: unknown) => void;
        set.add(entry);
        return async () => void set.delete(entry);
      },
      emitGlobal: async (event: string, payload: unknown) => this.emitAll(event, payload),
    };
  }

  /** What the native side sends to one window by its label. */
  emitTo(label: string, event: string, payload: unknown = null): void {
    for (const handler of [...(this.#windows.get(label)?.get(event) ?? [])]) handler(payload);
  }

  emitAll(event: string, payload: unknown = null): void {
    for (const label of this.#windows.keys()) this.emitTo(label, event, payload);
  }
}
