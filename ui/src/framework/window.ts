// The current window: closing, destroying, focusing, and intercepting close requests.
import { invoke } from "./ipc";
import { listen, type UnlistenFn } from "./event";

/** Sent instead of closing while the page listens for it. */
const CLOSE_REQUESTED = "kelvo://close-requested";

/** Asks for the window to close, the same request as the user's. */
export async function close(): Promise<void> {
  await invoke("plugin:window|close", {});
}

/** Removes the window at once, without a close request. */
export async function destroy(): Promise<void> {
  await invoke("plugin:window|destroy", {});
}

export async function setFocus(): Promise<void> {
  await invoke("plugin:window|set_focus", {});
}

/**
 * Runs `callback` on every close request and destroys the window once it has finished.
 * A failed callback leaves the window open, so the user can try again.
 */
export function onCloseRequested(callback: () => Promise<void> | void): Promise<UnlistenFn> {
  return listen(CLOSE_REQUESTED, async () => {
    try {
      await callback();
      await destroy();
    } catch (error) {
      console.error(error);
    }
  });
}
