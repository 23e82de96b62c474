// Waits in tests for what the test must see. The limit only bounds a failure: on a loaded machine
// a thumbnail or a scroll can take seconds where an idle one takes milliseconds.
import { vi } from "vitest";

export function waitUntil<T>(check: () => T | Promise<T>, timeout = 15_000): Promise<T> {
  return vi.waitFor(check, { timeout, interval: 20 });
}
