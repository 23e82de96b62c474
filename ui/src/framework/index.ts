// The page's side of the window framework: the only way page code reaches the native side.
export { invoke, convertFileSrc, convertMediaSrc, setTransport, fetchTransport } from "./ipc";
export type { Transport, InvokeArgs, RawBody } from "./ipc";
export { listen, emit } from "./event";
export { fetchShared } from "./sharedFetch";
export type { EventMessage, UnlistenFn } from "./event";
export * as currentWindow from "./window";
