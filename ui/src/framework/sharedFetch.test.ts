import { describe, expect, it, vi } from "vitest";
import { fetchShared, type SharedRoute } from "./sharedFetch";

// A route that answers every request with `status`, the headers and `body`; `copies` says whether
// the body reaches the page's buffer.
function route(status: number, body: Uint8Array, copies = true) {
  const asked: [string, string][] = [];
  const shared: SharedRoute = {
    request: (scheme, path, callback) => {
      asked.push([scheme, path]);
      queueMicrotask(() => callback(status, { "x-frame-width": "2" }, body.byteLength, 7));
    },
    copy: vi.fn((id: number, target: ArrayBuffer) => {
      if (!copies || id !== 7 || target.byteLength !== body.byteLength) return false;
      new Uint8Array(target).set(body);
      return true;
    }),
  };
  return { shared, asked };
}

describe("fetching through shared memory", () => {
  it("asks for the scheme and path and answers as fetch does, body and headers included", async () => {
    const { shared, asked } = route(200, new Uint8Array([1, 2, 3, 4]));
    const response = await fetchShared("frame://localhost/3-1", shared);
    expect(asked).toEqual([["frame", "/3-1"]]);
    expect([response.ok, response.status, response.headers.get("x-frame-width")]).toEqual([true, 200, "2"]);
    expect([...new Uint8Array(await response.arrayBuffer())]).toEqual([1, 2, 3, 4]);
  });

  it.each([
    ["an error status, without a body", 404, new Uint8Array(0), true, { ok: false, status: 404 }],
    ["no answer at all", 0, new Uint8Array(0), true, "frame://localhost/3-1: no answer"],
    ["a body that does not come", 200, new Uint8Array(8), false, "frame://localhost/3-1: the answer's body did not come"],
  ])("after %s", async (_, status, body, copies, expected) => {
    const { shared } = route(status, body, copies);
    const fetched = fetchShared("frame://localhost/3-1", shared);
    if (typeof expected === "string") {
      await expect(fetched).rejects.toThrow(expected);
    } else {
      const response = await fetched;
      expect({ ok: response.ok, status: response.status }).toEqual(expected);
      expect((await response.arrayBuffer()).byteLength).toBe(0);
    }
  });

  it("fills a buffer of the body's size that the caller hands back, and leaves one of another size alone", async () => {
    const { shared } = route(200, new Uint8Array([5, 6, 7, 8]));
    const fits = new ArrayBuffer(4);
    const body = await (await fetchShared("frame://localhost/3-1", shared, fits)).arrayBuffer();
    expect(body).toBe(fits);
    expect([...new Uint8Array(body)]).toEqual([5, 6, 7, 8]);

    const other = new ArrayBuffer(8);
    const fresh = await (await fetchShared("frame://localhost/3-1", shared, other)).arrayBuffer();
    expect(fresh).not.toBe(other);
    expect([...new Uint8Array(fresh), new Uint8Array(other).every((b) => b === 0)]).toEqual([5, 6, 7, 8, true]);
  });
});
