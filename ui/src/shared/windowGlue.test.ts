import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../framework";
import { FakeTransport } from "../framework/fakeTransport";
import { windowGlue } from "./windowGlue";

const deliver = (event: string, payload: unknown = null) =>
  globalThis.__KELVO__!.dispatch({ event, payload });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let fake: FakeTransport;
const unlisteners: (() => Promise<void>)[] = [];
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(async () => {
  for (const unlisten of unlisteners.splice(0)) await unlisten();
  vi.restoreAllMocks();
});

describe("addresses", () => {
  it.each([
    ["/home/ann/.local/share/kelvo/captures/a b.png", "asset://localhost/%2Fhome%2Fann%2F.local%2Fshare%2Fkelvo%2Fcaptures%2Fa%20b.png"],
    ["C:\\Users\\ann\\x#1?.png", "asset://localhost/C%3A%5CUsers%5Cann%5Cx%231%3F.png"],
  ])("assetUrl encodes %j as one component", (path, url) => {
    expect(windowGlue.assetUrl(path)).toBe(url);
  });

  describe("with the video route", () => {
    const base = "http://127.0.0.1:40123/00112233445566778899aabbccddeeff/";
    beforeEach(() => void (globalThis.__KELVO__!.mediaBase = base));
    afterEach(() => void delete globalThis.__KELVO__!.mediaBase);

    it.each([
      ["/home/ann/.local/share/kelvo/recordings/a b#1.mp4", `${base}%2Fhome%2Fann%2F.local%2Fshare%2Fkelvo%2Frecordings%2Fa%20b%231.mp4`],
      ["/d/kelvo/recordings/X.MP4", `${base}%2Fd%2Fkelvo%2Frecordings%2FX.MP4`],
      ["/d/kelvo/recordings/x.png", "asset://localhost/%2Fd%2Fkelvo%2Frecordings%2Fx.png"],
      ["/d/kelvo/x.mp4.json", "asset://localhost/%2Fd%2Fkelvo%2Fx.mp4.json"],
      ["/d/kelvo/mp4", "asset://localhost/%2Fd%2Fkelvo%2Fmp4"],
    ])("assetUrl sends %j to %s", (path, url) => {
      expect(windowGlue.assetUrl(path)).toBe(url);
    });
  });

  it("assetUrl keeps videos on the asset protocol where no route was given", () => {
    expect(globalThis.__KELVO__?.mediaBase).toBeUndefined();
    expect(windowGlue.assetUrl("/d/kelvo/recordings/a.mp4")).toBe("asset://localhost/%2Fd%2Fkelvo%2Frecordings%2Fa.mp4");
  });

  it("frameUrl addresses the frame scheme by session and monitor", () => {
    expect(windowGlue.frameUrl(12, 0)).toBe("frame://localhost/12-0");
  });
});

describe("listenWindow", () => {
  it("hands the handler the payload alone", async () => {
    const seen: unknown[] = [];
    unlisteners.push(await windowGlue.listenWindow("settings-changed", (p) => seen.push(p)));
    deliver("settings-changed", { defaultWidth: 4 });
    deliver("capture-end");
    expect(seen).toEqual([{ defaultWidth: 4 }]);
  });
});

describe("onWindowCloseRequested", () => {
  it("destroys the window only after the callback has finished", async () => {
    let finishSave!: () => void;
    const save = vi.fn(() => new Promise<void>((resolve) => (finishSave = resolve)));
    unlisteners.push(await windowGlue.onWindowCloseRequested(save));

    deliver("kelvo://close-requested");
    await settle();
    expect(save).toHaveBeenCalledOnce();
    expect(fake.argsOf("plugin:window|destroy")).toEqual([]);

    finishSave();
    await settle();
    expect(fake.argsOf("plugin:window|destroy")).toEqual([{}]);
  });

  it("leaves the window open when the callback fails, and runs it again on the next request", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const save = vi.fn().mockRejectedValueOnce("disk full").mockResolvedValueOnce(undefined);
    unlisteners.push(await windowGlue.onWindowCloseRequested(save));

    deliver("kelvo://close-requested");
    await settle();
    expect(fake.argsOf("plugin:window|destroy")).toEqual([]);
    expect(logged).toHaveBeenCalledWith("disk full");

    deliver("kelvo://close-requested");
    await settle();
    expect(save).toHaveBeenCalledTimes(2);
    expect(fake.argsOf("plugin:window|destroy")).toEqual([{}]);
  });

  it("runs for closeWindow, which goes through the native close request", async () => {
    // The native side answers a close of an intercepting window with the event.
    fake.reply("plugin:window|close", () => deliver("kelvo://close-requested"));
    const order: string[] = [];
    fake.reply("plugin:window|destroy", () => void order.push("destroy"));
    unlisteners.push(
      await windowGlue.onWindowCloseRequested(async () => {
        await settle();
        order.push("saved");
      }),
    );

    await windowGlue.closeWindow();
    await settle();
    await settle();
    expect(order).toEqual(["saved", "destroy"]);
  });
});
