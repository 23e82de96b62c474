import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "./ipc";

describe("invoke over the default transport", () => {
  const fetchMock = vi.fn<typeof fetch>();

  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [{ event: "sel", handler: 3 }, '{"event":"sel","handler":3}'],
    [undefined, "{}"],
  ])("posts %j as JSON to the command's address", async (args, body) => {
    fetchMock.mockResolvedValue(new Response(""));
    await invoke("plugin:event|listen", args);
    expect(fetchMock).toHaveBeenCalledWith("ipc://localhost/plugin%3Aevent%7Clisten", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
  });

  it.each([
    [200, "", null],
    [200, "null", null],
    [200, '"20240101-120000-123"', "20240101-120000-123"],
    [200, '{"x":1,"y":[2]}', { x: 1, y: [2] }],
  ])("a %i reply %j resolves with its value", async (status, text, value) => {
    fetchMock.mockResolvedValue(new Response(text, { status }));
    await expect(invoke("cmd")).resolves.toEqual(value);
  });

  it.each([
    [500, '"decode png: bad signature"', "decode png: bad signature"],
    [400, '"invalid args `id` for command `store_load`: missing field"', "invalid args `id` for command `store_load`: missing field"],
    [500, "", null],
  ])("a %i reply %j rejects with its value unchanged", async (status, text, error) => {
    fetchMock.mockResolvedValue(new Response(text, { status }));
    await expect(invoke("cmd")).rejects.toBe(error);
  });

  it("rejects with the message text of a network failure", async () => {
    fetchMock.mockRejectedValue(new TypeError("Load failed"));
    await expect(invoke("cmd")).rejects.toBe("Load failed");
  });
});
