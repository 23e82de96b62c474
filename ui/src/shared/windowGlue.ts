// What a view may use of its window: addresses, events and closing.
import { convertFileSrc, convertMediaSrc, currentWindow, emit, listen, type UnlistenFn } from "../framework";
import { framePath } from "./frame";

const VIDEO_FILE = /\.mp4$/i;

export const windowGlue = {
  /**
   * The address of a local file inside the data folder: videos on the loopback route (WebKit's
   * `<video>` plays nothing from a custom scheme), everything else on the asset protocol. Where
   * the native side gave no route (a page outside the program), videos take the asset protocol.
   */
  assetUrl: (path: string): string => (VIDEO_FILE.test(path) && convertMediaSrc(path)) || convertFileSrc(path),

  /** The address of a monitor's raw RGBA frame for one capture session. */
  frameUrl: (session: number, index: number): string =>
    convertFileSrc(framePath(session, index), "frame"),

  /** Calls `handler` with the payload of each `event` this window receives, in arrival order. */
  listenWindow: <T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> =>
    listen<T>(event, (message) => handler(message.payload)),

  /** Sends an event to every window, the sender included. */
  emitGlobal: (event: string, payload: unknown): Promise<void> => emit(event, payload),

  /** The same request as the user's close, so a registered close callback runs first. */
  closeWindow: (): Promise<void> => currentWindow.close(),

  /** Runs `callback` before each close; the window stays open when it rejects. */
  onWindowCloseRequested: (callback: () => Promise<void>): Promise<UnlistenFn> =>
    currentWindow.onCloseRequested(callback),

  focusWindow: (): Promise<void> => currentWindow.setFocus(),
} as const;
