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
