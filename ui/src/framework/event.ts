// Events between the native side and this window's page.
import type { DesktopFonts } from "../shared/desktopFonts";
import { invoke } from "./ipc";

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

type Handler = (message: EventMessage) => void;

/** What the native side injects before any page script and calls to deliver an event. */
interface Bridge {
  queue?: EventMessage[];
  dispatch(message: EventMessage): void;
  /** The `<video>` route's base address, token included ("http://127.0.0.1:<port>/<token>/"). */
  mediaBase?: string;
  /** The desktop's fonts by role. */
  desktopFonts?: DesktopFonts;
  /** The desktop's text size (its font DPI) over 96 DPI's. */
  textScale?: number;
}

declare global {
  var __KELVO__: Bridge | undefined;
}

const handlers = new Map<number, { event: string; handler: Handler }>();
let nextHandlerId = 1;

function dispatch(message: EventMessage): void {
  // A snapshot, so handlers added or removed by a handler do not disturb this delivery.
  for (const [id, entry] of [...handlers]) {
    if (entry.event !== message.event || handlers.get(id) !== entry) continue;
    try {
      entry.handler(message);
    } catch (error) {
      // One failing view must not keep the event from the others.
      console.error(error);
    }
  }
}

// Events that arrived before this script ran were queued by the injected stub.
function takeOverBridge(): void {
  const bridge = (globalThis.__KELVO__ ??= { queue: [], dispatch });
  bridge.dispatch = dispatch;
  for (const message of bridge.queue?.splice(0) ?? []) dispatch(message);
}

takeOverBridge();

/**
 * Calls `handler` with each `event` the native side delivers to this window. The handler is
 * in place before the native side hears of it, so nothing sent right after is missed.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  handlers.set(id, { event, handler: handler as Handler });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return async () => {
    if (!handlers.delete(id)) return;
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Sends an event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}
