// One overlay window's capture session: frame loading, pointer and key input, the mirrored state
// and the ending commands. Plain TypeScript over injected ports, so two instances can share a test bus.
import { fetchShared, type UnlistenFn } from "../../framework";
import type { backendCommands } from "../../shared/backendCommands";
import { familyList } from "../../shared/desktopFonts";
import { checkFrameLength } from "../../shared/frame";
import type { OverlayInfo, Rect } from "../../shared/types";
import type { windowGlue } from "../../shared/windowGlue";
import { clearCanvas, drawOverlay, type OverlayPicture, SIZE_LABEL_FONT } from "./overlayDraw";
import {
  endingCommand,
  isNonEmpty,
  keyAction,
  ownMonitorRect,
  pageScale,
  releaseCandidate,
  toDesktopPoint,
  type KeyInput,
  type Point,
} from "./overlayGestures";
import { intersectRect, rectFromPoints, sameRect } from "./rectHelpers";

export type OverlayCommands = Pick<
  typeof backendCommands,
  | "overlayInfo"
  | "overlayReady"
  | "overlayInputTaken"
  | "windowAtPoint"
  | "finishCapture"
  | "startRecording"
  | "cancelCapture"
>;

export type FrameBitmap = CanvasImageSource & { close(): void };

export interface OverlayPorts {
  commands: OverlayCommands;
  glue: Pick<typeof windowGlue, "frameUrl" | "listenWindow" | "emitGlobal" | "focusWindow">;
  /** `reuse`: an earlier frame's bytes, no longer needed, for the body to come in if it fits. */
  fetchFrame(url: string, reuse: ArrayBuffer | null): Promise<Response>;
  decodeFrame(bytes: ArrayBuffer, width: number, height: number): Promise<FrameBitmap>;
  now(): number;
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  log(...data: unknown[]): void;
  /** Loads the fonts the hint and the size label are drawn in. */
  loadFonts(): Promise<unknown>;
}

export const browserPorts = (
  commands: OverlayCommands,
  glue: OverlayPorts["glue"],
): OverlayPorts => ({
  commands,
  glue,
  fetchFrame: (url, reuse) => fetchShared(url, undefined, reuse),
  decodeFrame: (bytes, width, height) =>
    createImageBitmap(new ImageData(new Uint8ClampedArray(bytes), width, height)),
  now: () => performance.now(),
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  log: (...data) => console.error(...data),
  loadFonts: () =>
    Promise.all([
      document.fonts.load(`12px ${familyList("Segoe UI Variable Text")}`),
      document.fonts.load(SIZE_LABEL_FONT()),
    ]),
});

export interface PointerInput {
  button: number;
  clientX: number;
  clientY: number;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export interface KeyEventInput extends KeyInput {
  preventDefault(): void;
}

/** What the user did on the frozen frame before this page took over: desktop pixels. */
export type CoverInput =
  | { type: "down" | "move" | "up"; x: number; y: number; button: number; shift: boolean; ctrl: boolean }
  | { type: "key"; key: string; shift: boolean; ctrl: boolean };

const HOVER_INTERVAL_MS = 33;
const ANNOUNCE_INTERVAL_MS = 250;

export class OverlayController {
  canvas: HTMLCanvasElement | null = null;

  shown: OverlayInfo | null = null;
  #bitmap: FrameBitmap | null = null;
  /**
   * What the canvas shows, while it shows a frame: the next drawing paints only what differs. It
   * holds the state's own rectangles and point, which are replaced on a change, never altered.
   */
  #drawn: { canvas: HTMLCanvasElement; picture: OverlayPicture } | null = null;
  // The last frame's bytes once decoded, for the next frame to come in: a fresh buffer of a
  // monitor's size costs the page more than the rest of its loading.
  #spareBytes: ArrayBuffer | null = null;
  loadingSession = 0;

  selection: Rect | null = null;
  hovered: Rect | null = null;
  dragging = false;
  #pointer: Point | null = null;
  #dragStart: Point | null = null;
  finishing = false;
  #lastHoverQuery = 0;
  #pendingDraw: number | null = null;
  cursorMonitor: Rect | null = null;
  #lastAnnouncement = 0;

  #subscriptions: UnlistenFn[] = [];
  #coverInput: Promise<void> = Promise.resolve();
  // Cover input of the capture still loading, until it shows or another takes its place.
  #waitingForShown: (() => void)[] = [];
  #destroyed = false;
  #fonts: Promise<unknown> = Promise.resolve();

  constructor(
    readonly index: number,
    readonly ports: OverlayPorts,
    /** Told whenever the shown capture changes, so the view can show its hint. */
    readonly onShownChange: (shown: OverlayInfo | null) => void = () => {},
  ) {}

  async start(): Promise<void> {
    const { glue } = this.ports;
    // Loaded while the page waits for its first capture, so that its first picture does not
    // show the hint in a stand-in font.
    this.#fonts = this.ports.loadFonts().catch((error) => this.ports.log(error));
    // "capture-start" last: once a capture can show, everything sent to a shown capture (the
    // frozen frame's input above all, handed over as soon as the page has drawn) has a listener.
    const subscriptions: [string, (payload: any) => void][] = [
      ["cover-input", (input: { session: number; events: CoverInput[] }) => void this.takeCoverInput(input)],
      ["sel", (rect: Rect | null) => this.#mirror(sameRect(rect, this.selection), () => (this.selection = rect))],
      ["hover", (rect: Rect | null) => this.#mirror(sameRect(rect, this.hovered), () => (this.hovered = rect))],
      ["drag", (on: boolean) => this.#mirror(on === this.dragging, () => (this.dragging = on))],
      ["cursor-monitor", (rect: Rect) => this.#mirror(false, () => (this.cursorMonitor = rect), false)],
      ["capture-end", () => this.clearCapture()],
      ["capture-start", (info: OverlayInfo) => void this.showCapture(info)],
    ];
    for (const [event, handler] of subscriptions) {
      const unlisten = await glue.listenWindow(event, handler);
      if (this.#destroyed) return void unlisten();
      this.#subscriptions.push(unlisten);
    }
    let info: OverlayInfo;
    try {
      info = await this.ports.commands.overlayInfo(this.index);
    } catch {
      // At start-up no capture is open; that answer means nothing to show.
      return;
    }
    void this.showCapture(info);
  }

  destroy(): void {
    this.#destroyed = true;
    this.#spareBytes = null;
    this.#wakeWaitingForShown();
    for (const unlisten of this.#subscriptions.splice(0)) void unlisten();
    this.#cancelDraw();
    this.#bitmap?.close();
    this.#bitmap = null;
  }

  // Mirror events are applied only while this overlay shows a capture: one sent for an
  // earlier capture that comes in late can then not reach the next one's picture.
  // `unchanged`: the value is the one shown, as for an overlay's own emit coming back to it, which
  // would otherwise draw the whole monitor again and hold up its next input.
  #mirror(unchanged: boolean, apply: () => void, redraw = true): void {
    if (!this.shown || unchanged) return;
    apply();
    if (redraw) this.requestDraw();
  }

  async showCapture(info: OverlayInfo): Promise<void> {
    if (info.index !== this.index || info.session === this.loadingSession || info.session === this.shown?.session) {
      return;
    }
    const session = info.session;
    this.loadingSession = session;
    this.#wakeWaitingForShown();
    this.resetInteraction();
    let bitmap: FrameBitmap;
    try {
      const spare = this.#spareBytes;
      this.#spareBytes = null;
      const response = await this.ports.fetchFrame(this.ports.glue.frameUrl(session, this.index), spare);
      if (!response.ok) throw new Error(`frame ${session}-${this.index}: HTTP ${response.status}`);
      const bytes = await response.arrayBuffer();
      checkFrameLength(bytes.byteLength, info.width, info.height);
      bitmap = await this.ports.decodeFrame(bytes, info.width, info.height);
      // The bitmap holds its own copy of the pixels.
      this.#spareBytes = bytes;
      await this.#fonts;
    } catch (error) {
      this.ports.log(error);
      if (this.loadingSession !== session) return;
      this.loadingSession = 0;
      this.#wakeWaitingForShown();
      // A capture whose overlays cannot show would hold the desktop unseen; end it rather
      // than wait for a cancel that no visible overlay can give.
      this.ports.commands.cancelCapture().catch((e) => this.ports.log(e));
      return;
    }
    if (this.loadingSession !== session || this.#destroyed) {
      bitmap.close();
      return;
    }
    this.#bitmap?.close();
    this.#bitmap = bitmap;
    this.shown = info;
    this.onShownChange(info);
    this.drawOverlay();
    this.#wakeWaitingForShown();
    // Said at once: the window waits under its frozen frame, which goes only once the screen
    // shows this picture, so nothing needs to wait here for it to be painted.
    try {
      await this.ports.commands.overlayReady(this.index, session);
      await this.ports.glue.focusWindow();
    } catch (error) {
      this.ports.log(error);
    }
  }

  #wakeWaitingForShown(): void {
    for (const wake of this.#waitingForShown.splice(0)) wake();
  }

  clearCapture(): void {
    this.loadingSession = 0;
    this.#wakeWaitingForShown();
    const wasShown = this.shown !== null;
    this.shown = null;
    this.#bitmap?.close();
    this.#bitmap = null;
    this.resetInteraction();
    this.#drawn = null;
    if (this.canvas) clearCanvas(this.canvas);
    if (wasShown) this.onShownChange(null);
  }

  resetInteraction(): void {
    this.selection = null;
    this.hovered = null;
    this.dragging = false;
    this.#pointer = null;
    this.#dragStart = null;
    this.finishing = false;
    this.#lastHoverQuery = 0;
    this.#cancelDraw();
    this.cursorMonitor = null;
    this.#lastAnnouncement = 0;
  }

  #cancelDraw(): void {
    if (this.#pendingDraw !== null) this.ports.cancelFrame(this.#pendingDraw);
    this.#pendingDraw = null;
  }

  requestDraw(): void {
    this.#cancelDraw();
    this.#pendingDraw = this.ports.requestFrame(() => {
      this.#pendingDraw = null;
      this.drawOverlay();
    });
  }

  drawOverlay(): void {
    if (!this.canvas || !this.shown || !this.#bitmap) return;
    const picture: OverlayPicture = {
      bitmap: this.#bitmap,
      monitor: ownMonitorRect(this.shown),
      selection: this.selection,
      hovered: this.hovered,
      dragging: this.dragging,
      pointer: this.#pointer,
    };
    const previous = this.#drawn?.canvas === this.canvas ? this.#drawn.picture : null;
    drawOverlay(this.canvas, picture, previous);
    this.#drawn = { canvas: this.canvas, picture };
  }

  #emit(event: string, payload: unknown): void {
    this.ports.glue.emitGlobal(event, payload).catch((error) => this.ports.log(error));
  }

  selectRect(rect: Rect | null): void {
    this.selection = rect;
    this.requestDraw();
    this.#emit("sel", rect);
  }

  finishSelection(rect: Rect, shift: boolean): void {
    if (this.finishing || !this.shown) return;
    this.finishing = true;
    const ending = endingCommand(this.shown.mode, shift);
    const sent =
      ending.command === "start_recording"
        ? this.ports.commands.startRecording(rect)
        : this.ports.commands.finishCapture(rect, ending.openEditor);
    sent.catch((error) => {
      this.ports.log(error);
      // Cleared for recording too: if the capture survived the failure, Esc must still end it.
      this.finishing = false;
    });
  }

  cancelOverlay(): void {
    if (this.finishing) return;
    this.finishing = true;
    this.ports.commands.cancelCapture().catch((error) => {
      this.ports.log(error);
      this.finishing = false;
    });
  }

  announceCursorMonitor(): void {
    if (!this.shown) return;
    const own = ownMonitorRect(this.shown);
    const now = this.ports.now();
    if (sameRect(this.cursorMonitor, own) && now - this.#lastAnnouncement < ANNOUNCE_INTERVAL_MS) return;
    this.#lastAnnouncement = now;
    this.cursorMonitor = own;
    this.#emit("cursor-monitor", own);
    this.ports.glue.focusWindow().catch((error) => this.ports.log(error));
  }

  /** Returns true when the view must capture the pointer. */
  pointerDown(e: PointerInput): boolean {
    if (!this.shown) return false;
    if (e.button === 2) {
      this.cancelOverlay();
      return false;
    }
    if (e.button !== 0) return false;
    this.#dragStart = this.#pointer = toDesktopPoint(this.shown, e.clientX, e.clientY);
    this.dragging = true;
    this.#emit("drag", true);
    this.requestDraw();
    return true;
  }

  pointerMove(e: PointerInput): void {
    if (!this.shown) return;
    this.announceCursorMonitor();
    const pointer = (this.#pointer = toDesktopPoint(this.shown, e.clientX, e.clientY));
    if (this.#dragStart) {
      const start = this.#dragStart;
      this.selectRect(intersectRect(rectFromPoints(start.x, start.y, pointer.x, pointer.y), this.shown.virtualRect));
      return;
    }
    const now = this.ports.now();
    if (now - this.#lastHoverQuery <= HOVER_INTERVAL_MS) return;
    this.#lastHoverQuery = now;
    this.ports.commands.windowAtPoint(pointer.x, pointer.y).then(
      (answer) => {
        if (!this.shown || sameRect(answer, this.hovered)) return;
        this.hovered = answer;
        this.requestDraw();
        this.#emit("hover", answer);
      },
      // The hovered window stays as it was.
      () => {},
    );
  }

  pointerUp(e: PointerInput): void {
    if (!this.shown || !this.#dragStart || e.button !== 0) return;
    const start = this.#dragStart;
    const end = toDesktopPoint(this.shown, e.clientX, e.clientY);
    this.#dragStart = null;
    this.dragging = false;
    this.#emit("drag", false);
    const candidate = releaseCandidate(start, end, this.hovered, this.shown.virtualRect);
    if (!isNonEmpty(candidate)) {
      this.selectRect(null);
      return;
    }
    this.selectRect(candidate);
    if (!e.ctrlKey) this.finishSelection(candidate, e.shiftKey);
  }

  /**
   * Acts on the input done on the frozen frame before this page took over, as if done here, then
   * says so: the frame stays on the screen until then. A press waits for the window under it, so
   * that a click picks it as a click here would.
   */
  takeCoverInput(input: { session: number; events: CoverInput[] }): Promise<void> {
    // One batch after the other: a press waits for the window under it.
    this.#coverInput = this.#coverInput.then(() => this.#replayCoverInput(input));
    return this.#coverInput;
  }

  async #replayCoverInput(input: { session: number; events: CoverInput[] }): Promise<void> {
    // The frame hands its input over from a page too slow to draw as well: the capture this page
    // is still loading takes it once it shows, rather than losing it.
    while (this.shown?.session !== input.session && this.loadingSession === input.session && !this.#destroyed)
      await new Promise<void>((resolve) => this.#waitingForShown.push(resolve));
    const shown = this.shown;
    if (!shown || shown.session !== input.session) return;
    const scale = pageScale(shown);
    for (const e of input.events) {
      if (this.shown !== shown) return;
      if (e.type === "key") {
        this.keyDown({ key: e.key, shiftKey: e.shift, ctrlKey: e.ctrl, preventDefault: () => {} });
        continue;
      }
      const pointer: PointerInput = {
        button: e.button,
        clientX: (e.x - shown.x) / scale,
        clientY: (e.y - shown.y) / scale,
        ctrlKey: e.ctrl,
        shiftKey: e.shift,
      };
      if (e.type === "down") {
        if (!this.#dragStart) await this.#hoverAt(e.x, e.y);
        this.pointerDown(pointer);
      } else if (e.type === "move") {
        this.pointerMove(pointer);
      } else {
        this.pointerUp(pointer);
      }
    }
    try {
      await this.ports.commands.overlayInputTaken(this.index, input.session);
    } catch (error) {
      this.ports.log(error);
    }
  }

  async #hoverAt(x: number, y: number): Promise<void> {
    try {
      const answer = await this.ports.commands.windowAtPoint(x, y);
      if (!this.shown || sameRect(answer, this.hovered)) return;
      this.hovered = answer;
      this.requestDraw();
      this.#emit("hover", answer);
    } catch {
      // The hovered window stays as it was.
    }
  }

  keyDown(e: KeyEventInput): void {
    if (!this.shown) return;
    const monitor = this.cursorMonitor ?? ownMonitorRect(this.shown);
    const action = keyAction(e, this.selection, monitor, this.shown.virtualRect);
    if (action.kind === "none") return;
    e.preventDefault();
    if (action.kind === "cancel") return this.cancelOverlay();
    if (action.kind === "select" || (action.kind === "take" && action.select)) this.selectRect(action.rect);
    if (action.kind === "take") this.finishSelection(action.rect, e.shiftKey);
  }
}
