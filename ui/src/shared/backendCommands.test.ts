import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../framework";
import { FakeTransport } from "../framework/fakeTransport";
import type { RawBody } from "../framework";
import { backendCommands } from "./backendCommands";

describe("raw-body wrappers", () => {
  afterEach(() => vi.unstubAllGlobals());

  const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 255]);
  it.each([
    ["copyImage", "copy_image", png],
    ["copyImage", "copy_image", png.buffer],
    ["saveImageDialog", "save_image_dialog", png],
    ["videoExportFrame", "video_export_frame", new Uint8Array(40 + 2 * 2 * 4).fill(7)],
  ] as const)("%s sends its bytes as the %s request body", async (member, cmd, bytes: RawBody) => {
    const fetchMock = vi.fn<typeof fetch>().mockResolvedValue(new Response(""));
    vi.stubGlobal("fetch", fetchMock);

    await backendCommands[member](bytes);

    expect(fetchMock).toHaveBeenCalledOnce();
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe(`ipc://localhost/${cmd}`);
    expect(init?.headers).toEqual({ "Content-Type": "application/octet-stream" });
    expect(init?.body).toBe(bytes);
  });
});

describe("videoTrack", () => {
  const rect = { x: 10.5, y: 20, w: 64, h: 48.25 };
  const common = { id: "rec", key: "v2:object:1500:10.5,20,64,48.25:0-3000", anchorMs: 1500, startMs: 0, endMs: 3000, rect };

  it.each([
    ["left out", undefined, false],
    ["true", true, true],
  ])("sends object %s as %s", async (_, object, sent) => {
    const fake = new FakeTransport();
    setTransport(fake);
    await backendCommands.videoTrack(common.id, common.key, common.anchorMs, common.startMs, common.endMs, rect, object);
    expect(fake.argsOf("video_track")).toEqual([{ ...common, object: sent }]);
  });
});
