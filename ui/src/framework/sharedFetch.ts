// Fetching from the program's own schemes through shared memory, where the web process offers it:
// WebKit hands a scheme's answer to the page in 8 KB pieces, which for a frame of megabytes costs
// far more than the one copy this route makes. Elsewhere (a page outside the program) it is fetch.

/** What the program's web-process extension puts on the page (framework/web_extension). */
export interface SharedRoute {
  /** Calls back once: status 0 when no answer came; the body, `size` bytes, is taken by `copy` within the callback. */
  request(
    scheme: string,
    path: string,
    callback: (status: number, headers: Record<string, string>, size: number, id: number) => void,
  ): void;
  copy(id: number, target: ArrayBuffer): boolean;
}

declare global {
  var __KELVO_SHARED__: SharedRoute | undefined;
}

/**
 * A GET of `url` on one of the program's schemes, as fetch answers it. A body of `reuse`'s size
 * comes in `reuse`, which the caller no longer needs: a buffer of megabytes met for the first time
 * costs the engine far more than the copy into it.
 */
export function fetchShared(
  url: string,
  route = globalThis.__KELVO_SHARED__,
  reuse: ArrayBuffer | null = null,
): Promise<Response> {
  if (!route) return fetch(url);
  const { protocol, pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    route.request(protocol.replace(/:$/, ""), pathname, (status, headers, size, id) => {
      if (!status) return reject(new TypeError(`${url}: no answer`));
      const body = reuse?.byteLength === size ? reuse : new ArrayBuffer(size);
      if (size && !route.copy(id, body)) return reject(new TypeError(`${url}: the answer's body did not come`));
      const response = new Response(null, { status, headers });
      // The body as it came, without another copy through a stream.
      Object.defineProperty(response, "arrayBuffer", { value: () => Promise.resolve(body) });
      resolve(response);
    });
  });
}
