// The panel's state without a window: its start, the events, the two commands and removal,
// over the real command wrappers and window glue and a fake native side.
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../../framework";
import { FakeTransport } from "../../framework/fakeTransport";
import { backendCommands } from "../../shared/backendCommands";
import type { UpdateStatus } from "../../shared/types";
import { windowGlue } from "../../shared/windowGlue";
import { STATUS_EVENT, UpdatesPanelState } from "./updatesPanel.svelte";

const LISTEN = "plugin:event|listen";
const UNLISTEN = "plugin:event|unlisten";
const BUSY = "An update operation is already running.";

const status = (change: Partial<UpdateStatus> = {}): UpdateStatus => ({
  phase: "idle",
  currentVersion: "0.4.0",
  availableVersion: null,
  notes: null,
  downloaded: 0,
  total: null,
  error: null,
  lastChecked: null,
  ...change,
});
const offered = (change: Partial<UpdateStatus> = {}) =>
  status({
    phase: "available",
    availableVersion: "0.5.0",
    notes: "Faster capture.\nFixes.",
    lastChecked: "2025-03-14T09:30:05.042+00:00",
    ...change,
  });

type Deferred<T> = { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void, reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

// What the native side sends to every window.
const deliver = (payload: UpdateStatus) => globalThis.__KELVO__!.dispatch({ event: STATUS_EVENT, payload });

let panel: UpdatesPanelState | undefined;
afterEach(() => {
  panel?.dispose();
  panel = undefined;
});

function open(fake: FakeTransport) {
  setTransport(fake);
  panel = new UpdatesPanelState({ commands: backendCommands, glue: windowGlue });
  return { fake, panel, cmds: () => fake.calls.map((c) => c.cmd) };
}

const view = (p: UpdatesPanelState) => ({
  version: p.version,
  message: p.message,
  error: p.errorText,
  disabled: p.disabled,
  offered: p.offered,
});

describe("start", () => {
  it("subscribes first, then shows the status it asks for", async () => {
    const { panel, fake, cmds } = open(new FakeTransport().reply("update_status", () => status({ phase: "current" })));
    expect(view(panel)).toEqual({
      version: "kelvo ",
      message: "Check for a newer version of kelvo.",
      error: null,
      disabled: false,
      offered: null,
    });
    await panel.start();
    expect(cmds()).toEqual([LISTEN, "update_status"]);
    expect(fake.argsOf(LISTEN)).toEqual([{ event: STATUS_EVENT, handler: expect.any(Number) }]);
    expect(fake.argsOf("update_status")).toEqual([undefined]);
    expect(view(panel)).toMatchObject({ version: "kelvo v0.4.0", message: "You’re up to date.", disabled: false });
  });

  it("follows every event, whoever started the operation", async () => {
    const { panel } = open(new FakeTransport().reply("update_status", () => status()));
    await panel.start();

    deliver(status({ phase: "checking" }));
    expect(view(panel)).toMatchObject({ message: "Checking for updates…", disabled: true });
    deliver(offered());
    expect(view(panel)).toMatchObject({ message: "Version 0.5.0 is available.", disabled: false, offered: "0.5.0" });
    expect(panel.notes).toBe("Faster capture.\nFixes.");

    deliver(offered({ phase: "downloading", downloaded: 1_000_000, total: 2_000_000 }));
    expect([panel.message, panel.percent, panel.downloading, panel.disabled]).toEqual([
      "Downloading update · 50%",
      50,
      true,
      true,
    ]);
    deliver(offered({ phase: "downloading", downloaded: 3_000_000, total: null }));
    expect([panel.message, panel.percent]).toEqual(["Downloading update…", null]);
    deliver(offered({ phase: "verifying", downloaded: 3_000_000 }));
    expect([panel.message, panel.downloading, panel.disabled]).toEqual(["Verifying the signed update…", false, true]);

    const failed = "The update's signature is not valid.";
    deliver(offered({ phase: "error", error: failed }));
    expect(view(panel)).toMatchObject({ message: "Version 0.5.0 is available.", error: failed, disabled: false });
  });

  it.each([
    ["the subscription", LISTEN],
    ["the status", "update_status"],
  ])("shows the text when %s fails", async (_, failing) => {
    const { panel } = open(
      new FakeTransport().reply("update_status", () => status()).reply(failing, () => Promise.reject("no window")),
    );
    await panel.start();
    expect(panel.errorText).toBe("no window");
    expect(panel.version).toBe("kelvo ");
  });

  it("still follows the events when only the status could not be fetched", async () => {
    const { panel } = open(new FakeTransport().reply("update_status", () => Promise.reject("no state")));
    await panel.start();
    deliver(status({ phase: "checking" }));
    expect(view(panel)).toMatchObject({ message: "Checking for updates…", error: "no state", disabled: true });
  });

  it("ends a subscription that arrives after removal and asks nothing more", async () => {
    const subscribed = deferred<null>();
    const { panel, fake, cmds } = open(new FakeTransport().reply(LISTEN, () => subscribed.promise));
    const started = panel.start();
    await settle();
    panel.dispose();
    subscribed.resolve(null);
    await started;
    const [{ handler }] = fake.argsOf(LISTEN) as [{ handler: number }];
    expect(cmds()).toEqual([LISTEN, UNLISTEN]);
    expect(fake.argsOf(UNLISTEN)).toEqual([{ event: STATUS_EVENT, eventId: handler }]);
    deliver(offered());
    expect(panel.status).toBeNull();
  });

  it("ends its subscription on removal", async () => {
    const { panel, cmds } = open(new FakeTransport().reply("update_status", () => status()));
    await panel.start();
    panel.dispose();
    await settle();
    expect(cmds()).toEqual([LISTEN, "update_status", UNLISTEN]);
    deliver(offered());
    expect(panel.status).toEqual(status());
  });
});

describe("check", () => {
  it("is busy until the reply, which becomes the status", async () => {
    const reply = deferred<UpdateStatus>();
    const { panel } = open(
      new FakeTransport().reply("update_status", () => status()).reply("check_for_updates", () => reply.promise),
    );
    await panel.start();
    const checking = panel.check();
    expect([panel.busy, panel.disabled]).toEqual([true, true]);
    reply.resolve(offered());
    await checking;
    expect([panel.busy, panel.disabled]).toEqual([false, false]);
    expect(panel.status).toEqual(offered());
  });

  it("shows a refusal in its own error, and a failed check through the status", async () => {
    const fake = new FakeTransport().reply("update_status", () => status());
    const { panel } = open(fake);
    await panel.start();

    fake.reply("check_for_updates", () => Promise.reject(BUSY));
    await panel.check();
    expect([panel.error, panel.errorText, panel.busy]).toEqual([BUSY, BUSY, false]);
    expect(panel.status).toEqual(status());

    // The next press clears it at once, before its reply.
    const reply = deferred<UpdateStatus>();
    fake.reply("check_for_updates", () => reply.promise);
    const checking = panel.check();
    expect(panel.errorText).toBeNull();
    const failed = "Update check failed with status: 404 Not Found";
    reply.resolve(status({ phase: "error", error: failed }));
    await checking;
    expect([panel.error, panel.errorText]).toEqual(["", failed]);
  });
});

describe("install", () => {
  it("leaves the status to the events and stays busy while the call runs", async () => {
    const never = deferred<null>();
    const { panel, fake } = open(
      new FakeTransport().reply("update_status", () => offered()).reply("install_update", () => never.promise),
    );
    await panel.start();
    void panel.install();
    expect(fake.argsOf("install_update")).toEqual([undefined]);
    expect(panel.disabled).toBe(true);
    deliver(offered({ phase: "downloading" }));
    deliver(offered({ phase: "installing", downloaded: 10, total: 10 }));
    expect([panel.message, panel.disabled]).toEqual(["Installing… kelvo will restart.", true]);
  });

  it("keeps the status when the call answers", async () => {
    const { panel } = open(
      new FakeTransport().reply("update_status", () => offered()).reply("install_update", () => null),
    );
    await panel.start();
    await panel.install();
    expect(panel.status).toEqual(offered());
    expect(panel.busy).toBe(false);
  });

  it("shows its failure, and the next command clears it", async () => {
    const refusal = "Finish or close the open annotation editor before installing.";
    const fake = new FakeTransport()
      .reply("update_status", () => offered())
      .reply("install_update", () => Promise.reject(refusal));
    const { panel } = open(fake);
    await panel.start();
    await panel.install();
    // The native side puts the same text into the status; the panel's own copy is shown.
    deliver(offered({ phase: "error", error: refusal }));
    expect([panel.error, panel.errorText, panel.busy, panel.disabled]).toEqual([refusal, refusal, false, false]);

    const reply = deferred<UpdateStatus>();
    fake.reply("check_for_updates", () => reply.promise);
    const checking = panel.check();
    expect(panel.error).toBe("");
    // Until the reply, the status still carries the install's text.
    expect(panel.errorText).toBe(refusal);
    reply.resolve(offered());
    await checking;
    expect(panel.errorText).toBeNull();
  });
});
