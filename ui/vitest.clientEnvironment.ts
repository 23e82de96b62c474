// Node with Svelte's client build, for the tests written with runes (*.svelte.test.ts): runes
// compiled for the server do not track, so derived values and effects would not follow changes.
// Components cannot be imported here (the client runtime wants a DOM); mount them in the browser tests.
import type { Environment } from "vitest/environments";

export default <Environment>{
  name: "node-svelte-client",
  viteEnvironment: "client",
  setup() {
    return { teardown() {} };
  },
};
