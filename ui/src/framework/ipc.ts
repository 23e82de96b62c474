// Command invocation: how the page calls the native side, and the addresses of its schemes.

/** A whole request body sent as bytes, without JSON encoding. */
export type RawBody = Uint8Array<ArrayBuffer> | ArrayBuffer;

/** An argument object (sent as JSON) or a raw body. */
export type InvokeArgs = Record<string, unknown> | RawBody;

/** Carries one command call to the native side; tests put a fake in its place. */
export interface Transport {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
}

function isRawBody(args: InvokeArgs | undefined): args is RawBody {
  return args instanceof Uint8Array || args instanceof ArrayBuffer;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The native channel: a POST to the ipc scheme. The reply body is JSON (empty for no
 * value); a status other than 2xx carries the command's error instead of its value.
 */
export const fetchTransport: Transport = {
  async invoke(cmd, args) {
    const raw = isRawBody(args);
    let response: Response;
    let text: string;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
        method: "POST",
        headers: { "Content-Type": raw ? "application/octet-stream" : "application/json" },
        body: raw ? args : JSON.stringify(args ?? {}),
      });
      text = await response.text();
    } catch (error) {
      // Every failure reaches the views as text, like the native errors do.
      throw messageOf(error);
    }
    let value: unknown;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch (error) {
      throw messageOf(error);
    }
    if (!response.ok) throw value;
    return value;
  },
};

let transport: Transport = fetchTransport;

export function setTransport(next: Transport): void {
  transport = next;
}

/** Calls a native command; rejects with the command's error value (a text for kelvo's commands). */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return transport.invoke(cmd, args) as Promise<T>;
}

/**
 * The address of `path` on the native side's loopback route for `<video>`, encoded as one path
 * component; undefined where the native side gave no route.
 */
export function convertMediaSrc(path: string): string | undefined {
  const base = globalThis.__KELVO__?.mediaBase;
  return base ? base + encodeURIComponent(path) : undefined;
}

/** The address under which a custom scheme serves `path`, encoded as one path component. */
export function convertFileSrc(path: string, protocol = "asset"): string {
  return `${protocol}://localhost/${encodeURIComponent(path)}`;
}
