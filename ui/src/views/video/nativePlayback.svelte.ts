// The player the controller drives: while paused, the hidden `<video>` element, whose frames the
// canvas draws; while playing, the native picture over the canvas (decoded and scaled off this
// page's thread), so that the canvas does not repaint at all. WebKit's own player repaints the
// whole canvas for each frame on the one thread this page has, which a busy machine does not
// keep up with. The native side tells when its first frame is on the screen; from then on the
// time here runs on this page's clock at the rate given, as the native one does.
import type { RawBody } from "../../framework";
import type { PreviewPlace } from "../../shared/types";
import type { PlaybackElement } from "./videoEditorController.svelte";

export interface PreviewCommands {
  previewPlay(id: string, atMs: number, rate: number, place: PreviewPlace): Promise<unknown>;
  previewRate(atMs: number, rate: number): Promise<unknown>;
  previewPlace(place: PreviewPlace): Promise<unknown>;
  previewOverlay(message: RawBody): Promise<unknown>;
  previewStop(): Promise<{ atMs: number | null }>;
  previewHide(): Promise<unknown>;
}

/** The native side's events for this window: "preview-started", "preview-ended", "preview-failed". */
export type PreviewListen = (event: string, handler: (payload: unknown) => void) => Promise<() => Promise<void> | void>;

/** A start that shows nothing for this long is given up: the element plays instead. */
export const START_LIMIT_MS = 3000;

/** After a pause the picture goes when the canvas shows the element's frame, or after this long. */
export const HIDE_LIMIT_MS = 1000;

type Mode = "element" | "starting" | "native";

export interface NativePlaybackOptions {
  id: string;
  element: PlaybackElement;
  commands: PreviewCommands;
  listen: PreviewListen;
  /** Where the picture goes now; null when the native picture cannot show the video there. */
  place: () => PreviewPlace | null;
  now?: () => number;
  /** Runs its callback after the page has drawn its next frame. */
  afterPaint?: (callback: () => void) => void;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

function defaultAfterPaint(callback: () => void): void {
  requestAnimationFrame(() => requestAnimationFrame(() => callback()));
}

export class NativePlayback implements PlaybackElement {
  /** What shows the video: the element (paused, or the native side refused), or the native picture. */
  mode: Mode = $state("element");
  /** The native route failed once: the element plays from then on. */
  disabled = false;

  readonly #o: Required<Omit<NativePlaybackOptions, "id" | "element" | "commands" | "listen" | "place">> &
    NativePlaybackOptions;
  #startAt = 0;
  // The time shown at `since`; it runs on at the element's rate, which the native picture plays at too.
  #anchor = { atMs: 0, since: 0 };
  #ended = false;
  #place: PreviewPlace | null = null;
  #startTimer: unknown = null;
  // Each start and each pause; an old answer or a late hide sees a newer one and does nothing.
  #generation = 0;
  readonly #unlisten: Promise<() => Promise<void> | void>[] = [];

  constructor(options: NativePlaybackOptions) {
    this.#o = {
      now: () => performance.now(),
      afterPaint: defaultAfterPaint,
      setTimer: (callback, ms) => setTimeout(callback, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      ...options,
    };
    const { listen } = options;
    this.#unlisten.push(listen("preview-started", (payload) => this.#started(payload)));
    this.#unlisten.push(listen("preview-ended", () => this.#endedNatively()));
    this.#unlisten.push(listen("preview-failed", () => this.#failed()));
  }

  /** Stops listening; a picture still shown is stopped and hidden. */
  dispose(): void {
    if (this.mode !== "element") {
      void this.#o.commands.previewStop().catch(() => {});
      void this.#o.commands.previewHide().catch(() => {});
    }
    this.mode = "element";
    this.#clearStartTimer();
    for (const p of this.#unlisten.splice(0)) void p.then((u) => u()).catch(() => {});
  }

  get #element(): PlaybackElement {
    return this.#o.element;
  }

  get currentTime(): number {
    if (this.mode === "element") return this.#element.currentTime;
    if (this.mode === "starting") return this.#startAt / 1000;
    return this.#nativeMs() / 1000;
  }

  set currentTime(t: number) {
    if (this.mode === "element") {
      this.#element.currentTime = t;
      return;
    }
    this.#begin(t * 1000);
  }

  get playbackRate(): number {
    return this.#element.playbackRate;
  }

  set playbackRate(rate: number) {
    if (this.mode === "native") {
      const at = this.#nativeMs();
      this.#anchor = { atMs: at, since: this.#o.now() };
      void this.#o.commands.previewRate(at, rate).catch(() => {});
    } else if (this.mode === "starting") {
      // Taken by the clock the first frame starts.
      void this.#o.commands.previewRate(this.#startAt, rate).catch(() => {});
    }
    // Kept by the element in every mode: after a pause it plays on at it.
    this.#element.playbackRate = rate;
  }

  get paused(): boolean {
    return this.mode === "element" ? this.#element.paused : false;
  }

  get seeking(): boolean {
    return this.mode === "element" ? this.#element.seeking : this.mode === "starting";
  }

  get ended(): boolean {
    return this.mode === "element" ? this.#element.ended : this.#ended;
  }

  get duration(): number {
    return this.#element.duration;
  }

  play(): Promise<void> | void {
    if (this.mode !== "element") return;
    const place = this.disabled ? null : this.#o.place();
    if (place === null) return this.#element.play();
    this.#place = place;
    this.#begin(this.#element.currentTime * 1000);
  }

  pause(): void {
    if (this.mode === "element") {
      this.#element.pause();
      return;
    }
    this.#toElement(this.currentTime);
  }

  load(): void {
    this.#element.load();
  }

  // The element's own events: "ended" says its media played into the end, which the native
  // picture's end does not.
  addEventListener(type: "seeked" | "loadeddata" | "ended", listener: () => void): void {
    this.#element.addEventListener(type, listener);
  }

  removeEventListener(type: "seeked" | "loadeddata" | "ended", listener: () => void): void {
    this.#element.removeEventListener(type, listener);
  }

  /** Where the native picture is while it shows the video; null while the element does. */
  get place(): PreviewPlace | null {
    return this.mode === "element" ? null : this.#place;
  }

  /** A new place while playing: the picture follows it; one it cannot show there ends in the element. */
  moveTo(place: PreviewPlace | null): void {
    if (this.mode === "element") return;
    if (place === null) {
      this.#toElement(this.currentTime);
      return;
    }
    const old = this.#place;
    if (old && old.x === place.x && old.y === place.y && old.width === place.width && old.height === place.height) return;
    this.#place = place;
    void this.#o.commands.previewPlace(place).catch(() => {});
  }

  // ---- helpers ----

  #nativeMs(): number {
    const a = this.#anchor;
    return a.atMs + Math.max(0, this.#o.now() - a.since) * this.#element.playbackRate;
  }

  #begin(atMs: number): void {
    const place = this.#place;
    if (place === null) return;
    const generation = ++this.#generation;
    this.mode = "starting";
    this.#ended = false;
    this.#startAt = Math.max(0, atMs);
    this.#clearStartTimer();
    this.#startTimer = this.#o.setTimer(() => {
      if (this.#generation === generation && this.mode === "starting") this.#failed();
    }, START_LIMIT_MS);
    this.#o.commands.previewPlay(this.#o.id, this.#startAt, this.#element.playbackRate, place).catch(() => {
      if (this.#generation === generation) this.#failed();
    });
  }

  #started(payload: unknown): void {
    if (this.mode !== "starting") return;
    const atMs = (payload as { atMs?: unknown } | null)?.atMs;
    // An answer to an earlier start, overtaken by this one.
    if (typeof atMs !== "number" || Math.abs(atMs - this.#startAt) > 0.5) return;
    this.#clearStartTimer();
    this.#anchor = { atMs, since: this.#o.now() };
    this.mode = "native";
  }

  #endedNatively(): void {
    if (this.mode !== "element") this.#ended = true;
  }

  #failed(): void {
    const playing = this.mode !== "element";
    const at = this.currentTime;
    this.disabled = true;
    if (!playing) return;
    this.#toElement(at);
    const started = this.#element.play();
    if (started) started.catch(() => {});
  }

  /** The element takes over at t s; the picture is hidden once the canvas has drawn it there. */
  #toElement(t: number): void {
    const generation = ++this.#generation;
    this.#clearStartTimer();
    this.mode = "element";
    void this.#o.commands.previewStop().catch(() => {});
    const element = this.#element;
    element.pause();
    let timer: unknown = null;
    const hide = () => {
      element.removeEventListener("seeked", hide);
      if (timer !== null) this.#o.clearTimer(timer);
      timer = null;
      this.#o.afterPaint(() => {
        if (this.#generation === generation) void this.#o.commands.previewHide().catch(() => {});
      });
    };
    element.addEventListener("seeked", hide);
    // An element that never finishes its seek still gets its canvas back.
    timer = this.#o.setTimer(hide, HIDE_LIMIT_MS);
    element.currentTime = t;
  }

  #clearStartTimer(): void {
    if (this.#startTimer !== null) this.#o.clearTimer(this.#startTimer);
    this.#startTimer = null;
  }
}
