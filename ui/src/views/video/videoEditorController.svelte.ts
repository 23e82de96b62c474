// One open recording in the video editor: the project, its events, the annotation editor seen
// through the time lens, the tracks, the playhead and the playback of the master video, with the
// loading and serialising of the edit document. The timeline and inspector take it as their input.
import { backendCommands } from "../../shared/backendCommands";
import { newDocument, normalizeDocument, type AnnotationDoc, type Shape, type VideoSettings } from "../../shared/editor/annotationModel";
import { EditorState } from "../../shared/editor/editorState.svelte";
import { historyToJSON, loadHistory, type HistoryNode, type HistoryTree, type StoredHistory } from "../../shared/editor/historyTree";
import { fitHistory, fitsIn, utf8Length } from "../../shared/editor/historySize";
import type { TrackKey } from "../../shared/types";
import { buildCursorPath, type CursorPath } from "./cursorEffect";
import type { EffectInputs } from "./effects";
import { buildKeyOverlayItems, type KeyOverlayItem } from "./keyEffects";
import { OUTPUT_FRAME_MS } from "./recordingFormat";
import { buildTimeWarp, type RecordingEvents, type TimeWarp } from "./timeWarp";
import { TrackingClient, type TrackingCommands, type TrackStatus } from "./trackingClient.svelte";
import { trackingLens, tracksToSave, type SampleList, type TrackRequest } from "./tracks";
import { defaultVideoSettings, mergeVideoSettings } from "./videoSettings";
import type { VideoProject } from "./videoEditorSession";

/** Faster segments are played by seeking each frame: the media element stutters beyond this rate. */
export const MAX_MEDIA_SPEED = 16;
/** The most wall time one tick advances, so a stalled page does not jump the playhead. */
export const MAX_TICK_MS = 100;
/** How far the element may drift from the playhead before it is seeked back. */
export const MAX_DRIFT_MS = 250;
/**
 * The least wall time between two new pictures while playing: a little under a recorded frame, so
 * a fast stretch costs no more drawing than 1×.
 */
export const MIN_PICTURE_MS = (OUTPUT_FRAME_MS * 3) / 4;

/** The edit document as stored beside the recording. */
export interface VideoEditDocument {
  doc: AnnotationDoc;
  history: StoredHistory | null;
  tracks: Record<TrackKey, SampleList>;
}

/** What playback needs of the master's media element; an HTMLVideoElement is one. */
export interface PlaybackElement {
  currentTime: number;
  playbackRate: number;
  readonly paused: boolean;
  /** A seek is under way: the element's time is not yet what it shows. */
  readonly seeking: boolean;
  readonly ended: boolean;
  /** s; NaN until known. */
  readonly duration: number;
  play(): Promise<void> | void;
  pause(): void;
  /** Starts the media anew; a time set before it has loaded is where it then starts. */
  load(): void;
  addEventListener(type: "seeked" | "loadeddata" | "ended", listener: () => void): void;
  removeEventListener(type: "seeked" | "loadeddata" | "ended", listener: () => void): void;
}

/** The animation-frame clock playback ticks on. */
export interface FrameClock {
  now(): number;
  request(tick: (now: number) => void): number;
  cancel(handle: number): void;
}

export const animationFrameClock: FrameClock = {
  now: () => performance.now(),
  request: (tick) => requestAnimationFrame(tick),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export interface ControllerOptions {
  commands?: TrackingCommands;
  clock?: FrameClock;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The stored edit document read from its text. No file, and a file of zero bytes, count as none;
 * anything else that is not an edit document throws, so the editor never opens over it.
 */
export function parseEditDocument(json: string | null): VideoEditDocument | null {
  if (json === null || json === "") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch (error) {
    throw new Error(`the edit document is not JSON: ${error instanceof Error ? error.message : String(error)}`);
  }
  return checkEditDocument(parsed);
}

function checkEditDocument(stored: unknown): VideoEditDocument {
  if (!isRecord(stored)) throw new Error("the edit document is not an object");
  const doc = stored.doc;
  if (!isRecord(doc) || !Array.isArray(doc.shapes)) throw new Error("the edit document holds no annotation document");
  if (doc.markerOrder != null && !Array.isArray(doc.markerOrder)) {
    throw new Error('the edit document\'s "markerOrder" is not a list');
  }
  // Checked here too, so a broken document leaves the editor as it was.
  if (stored.tracks != null && !isRecord(stored.tracks)) throw new Error('the edit document\'s "tracks" is not an object');
  return stored as unknown as VideoEditDocument;
}

export class VideoEditorController {
  readonly project: VideoProject;
  events: RecordingEvents;
  readonly editor: EditorState;
  readonly tracking: TrackingClient;

  /** The playhead, source ms. */
  src: number = $state(0);
  playing: boolean = $state(false);
  /** Raised when the element shows a new frame after a seek or the first load. */
  frame: number = $state(0);
  /** The recorded frame at the playhead, as the picture should show it; playing moves it on. */
  picture: number = $state(0);

  video: PlaybackElement | null = null;
  raf: number | null = null;
  last = 0;
  #pictureAt = -Infinity;
  // The element played into the end of its media, where a later seek never completes.
  #mediaEnded = false;

  readonly #clock: FrameClock;
  // Made once, so a document without settings does not rebuild the warp on every commit.
  readonly #fallbackSettings: VideoSettings;

  readonly settings: VideoSettings = $derived(this.baseSettings());
  // Narrowed inputs: a change elsewhere in the settings returns the same value and rebuilds nothing.
  readonly #warpSettings: VideoSettings = $derived.by(() => this.warpInputs(this.settings));
  readonly #smoothing: string = $derived(this.settings.cursor.smoothing);
  readonly #keyMode: string = $derived(this.settings.keys.mode);

  readonly warp: TimeWarp = $derived.by(() => buildTimeWarp(this.events, this.#warpSettings));
  readonly cursor: CursorPath = $derived.by(() => buildCursorPath(this.events, this.#smoothing));
  readonly keys: readonly KeyOverlayItem[] = $derived.by(() => buildKeyOverlayItems(this.events.keys, this.#keyMode));
  /** The playhead, output ms. */
  readonly out: number = $derived(this.warp.toOut(this.src));
  readonly effects: EffectInputs = $derived.by(() => ({
    events: this.events,
    settings: this.settings,
    warp: this.warp,
    cursor: this.cursor,
    keys: this.keys,
  }));

  #warpMemo: VideoSettings | null = null;

  constructor(project: VideoProject, events: RecordingEvents, options: ControllerOptions = {}) {
    this.project = project;
    this.events = $state.raw(events);
    this.#clock = options.clock ?? animationFrameClock;
    this.#fallbackSettings = defaultVideoSettings(project.durationMs);
    // The measurer is looked up at every use: the canvas installs the real one later.
    this.tracking = new TrackingClient(
      project.id,
      () => this.editor.baseDoc,
      (...a) => this.editor.measure(...a),
      project.durationMs,
      options.commands ?? backendCommands,
    );
    this.editor = new EditorState(project.id, trackingLens(this.tracking, () => this.src));
  }

  // ---- tracking ----

  get tracks() {
    return this.tracking.tracks;
  }

  get pendingTracks() {
    return this.tracking.pendingTracks;
  }

  get failedTracks() {
    return this.tracking.failedTracks;
  }

  get trackJobs() {
    return this.tracking.trackJobs;
  }

  /** The error text of each failed key. */
  get trackErrors() {
    return this.tracking.trackErrors;
  }

  trackStatus(shape: Shape): TrackStatus {
    return this.tracking.trackStatus(shape);
  }

  syncTracks(): void {
    this.tracking.syncTracks();
  }

  requestTrack(request: TrackRequest): Promise<void> {
    return this.tracking.requestTrack(request);
  }

  /** Null when the key is asked for again; the stored error text when retrying cannot help. */
  retryTrack(key: TrackKey): string | null {
    return this.tracking.retryTrack(key);
  }

  tracksForExport(doc: AnnotationDoc, signal: AbortSignal): Promise<Map<TrackKey, SampleList>> {
    return this.tracking.tracksForExport(doc, signal);
  }

  // ---- the edit document ----

  /**
   * Puts a stored edit document (its text or its parsed value), or none, into the editor. The
   * background and the duration are always the project's; throws on a broken document.
   */
  load(stored: VideoEditDocument | string | null): void {
    const edit = typeof stored === "string" ? parseEditDocument(stored) : stored === null ? null : checkEditDocument(stored);
    const { posterPath, width, height, durationMs } = this.project;
    const fresh: AnnotationDoc = {
      ...newDocument({ path: posterPath, width, height }),
      video: defaultVideoSettings(durationMs),
    };
    let doc = fresh;
    if (edit !== null) {
      doc = normalizeDocument({
        ...edit.doc,
        markerOrder: edit.doc.markerOrder ?? [],
        background: fresh.background,
        video: mergeVideoSettings(edit.doc.video, durationMs),
      });
    }
    const history = edit?.history == null ? null : this.storedHistory(edit.history, doc);
    this.editor.load(doc, history);
    this.tracking.loadTracks(edit?.tracks);
  }

  /** The edit document to store, as compact JSON text. */
  serialize(): string {
    return this.#serializeWith(this.editor.history);
  }

  /**
   * The edit document within `limit` bytes: the oldest states of the history are dropped until
   * it fits, and the editor keeps the history that fits. Null when even the current state's line
   * is too large; nothing is changed then.
   */
  serializeWithin(limit: number): { text: string; dropped: number } | null {
    const text = this.serialize();
    if (fitsIn(text, limit)) return { text, dropped: 0 };
    const { editor } = this;
    const fitted = fitHistory(editor.history, (tree) => utf8Length(this.#serializeWith(tree)), limit);
    if (fitted === null) return null;
    const dropped = editor.history.nodes.size - fitted.nodes.size;
    editor.replaceHistory(fitted);
    return { text: this.serialize(), dropped };
  }

  #serializeWith(history: HistoryTree): string {
    const { editor } = this;
    const document: VideoEditDocument = {
      doc: editor.baseDoc,
      history: historyToJSON(history),
      tracks: tracksToSave(history, this.tracks, editor.measure),
    };
    return JSON.stringify(document);
  }

  // ---- playback ----

  /** The end of the last played segment; 0 when everything is cut. */
  get endSrc(): number {
    const segments = this.warp.segments;
    for (let i = segments.length - 1; i >= 0; i--) if (segments[i]!.speed !== 0) return segments[i]!.end;
    return 0;
  }

  attach(video: PlaybackElement): () => void {
    this.video = video;
    const shown = () => {
      this.frame += 1;
    };
    const ended = () => {
      this.#mediaEnded = true;
    };
    video.addEventListener("seeked", shown);
    video.addEventListener("loadeddata", shown);
    video.addEventListener("ended", ended);
    return () => {
      video.removeEventListener("seeked", shown);
      video.removeEventListener("loadeddata", shown);
      video.removeEventListener("ended", ended);
      // A newer element attached since keeps playing.
      if (this.video !== video) return;
      this.pause();
      this.video = null;
    };
  }

  seek(t: number): void {
    if (Number.isNaN(t)) throw new RangeError("seek: the time is not a number");
    this.src = Math.min(Math.max(t, 0), this.project.durationMs);
    this.picture = this.frameIndexAt(this.src);
    const video = this.video;
    if (!video) return;
    const at = shownTime(video, this.src);
    // Media that played into its end stays there, seeking for good; loaded anew, it starts at
    // the time set next.
    if (this.#mediaEnded) {
      this.#mediaEnded = false;
      video.load();
    }
    video.currentTime = at;
  }

  /** The index of the recorded frame shown at source time t: the last one that starts at or before it. */
  frameIndexAt(t: number): number {
    const f = this.events.frames;
    const count = f.length >> 1;
    if (count === 0) return Math.max(0, Math.floor(t / OUTPUT_FRAME_MS));
    let lo = 0;
    let hi = count;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (f[2 * mid]! <= t) lo = mid + 1;
      else hi = mid;
    }
    return Math.max(0, lo - 1);
  }

  seekOut(o: number): void {
    if (Number.isNaN(o)) throw new RangeError("seek: the output time is not a number");
    this.seek(this.warp.toSrc(o));
  }

  /** Moves by n output frames, pausing first. */
  step(n: number): void {
    if (!Number.isInteger(n)) throw new RangeError(`step: ${n} is not a whole number of frames`);
    this.pause();
    this.seekOut(this.out + n * OUTPUT_FRAME_MS);
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  play(): void {
    if (this.playing || !this.video) return;
    const warp = this.warp;
    if (this.src >= this.endSrc - 1) this.seek(warp.firstSrc);
    else if (warp.segmentAt(this.src).speed === 0) this.seekOut(this.out);
    this.playing = true;
    this.last = this.#clock.now();
    this.raf = this.#clock.request(this.tick);
  }

  pause(): void {
    this.playing = false;
    if (this.raf !== null) this.#clock.cancel(this.raf);
    this.raf = null;
    this.video?.pause();
  }

  /** One animation frame of playback. */
  readonly tick = (now: number): void => {
    this.raf = null;
    const video = this.video;
    if (!this.playing || !video) return;
    const dt = Math.max(0, Math.min(MAX_TICK_MS, now - this.last));
    this.last = now;
    const warp = this.warp;
    const endSrc = this.endSrc;
    const duration = this.project.durationMs;

    let r = this.src;
    let seg = warp.segmentAt(r);
    let skipped = false;
    while (seg.speed === 0 && seg.end < duration) {
      r = seg.end;
      seg = warp.segmentAt(r);
      skipped = true;
    }
    if (r < endSrc) {
      if (seg.speed > MAX_MEDIA_SPEED) {
        r = Math.min(seg.end, r + dt * seg.speed);
        if (!video.paused) video.pause();
        video.currentTime = r / 1000;
      } else if (!video.seeking && video.ended) {
        // Media that ends before the kept range ends the playback there; started again it would begin anew.
        r = endSrc;
      } else {
        // The element may be ahead by what it played since the last tick: at 16× one frame is
        // already more than the drift allowed. A skipped cut is never shown, however short.
        const ahead = video.currentTime * 1000 - r;
        const wanders = skipped || ahead < -MAX_DRIFT_MS || ahead > MAX_DRIFT_MS + dt * seg.speed;
        if (wanders) video.currentTime = r / 1000;
        if (Math.abs(video.playbackRate - seg.speed) > 0.01) video.playbackRate = seg.speed;
        if (video.paused) startPlaying(video);
        // The playhead follows the element but never moves back; not while it seeks, when its time
        // is not yet what it shows.
        if (!wanders && !video.seeking) r = Math.max(r, video.currentTime * 1000);
      }
    }
    if (r >= endSrc) {
      this.pause();
      this.seek(endSrc);
      return;
    }
    this.src = r;
    const index = this.frameIndexAt(r);
    if (index !== this.picture && now - this.#pictureAt >= MIN_PICTURE_MS) {
      this.picture = index;
      this.#pictureAt = now;
    }
    this.raf = this.#clock.request(this.tick);
  };

  // ---- helpers ----

  private baseSettings(): VideoSettings {
    return this.editor.baseDoc.video ?? this.#fallbackSettings;
  }

  /** The settings last given to the warp while the members it reads stay the same. */
  private warpInputs(settings: VideoSettings): VideoSettings {
    const memo = this.#warpMemo;
    const same =
      memo !== null &&
      memo.durationMs === settings.durationMs &&
      memo.speed === settings.speed &&
      memo.trim === settings.trim &&
      memo.segments === settings.segments;
    if (!same) this.#warpMemo = settings;
    return this.#warpMemo!;
  }

  /** The stored tree with every node's settings completed and given the project's duration. */
  private storedHistory(stored: StoredHistory, doc: AnnotationDoc): HistoryTree {
    const tree = loadHistory(stored, doc);
    const nodes = new Map<string, HistoryNode>();
    const { durationMs } = this.project;
    for (const [id, node] of tree.nodes) {
      nodes.set(id, { ...node, doc: { ...node.doc, video: mergeVideoSettings(node.doc.video, durationMs) } });
    }
    return { ...tree, nodes };
  }
}

/**
 * Where the element is put for the playhead at t ms, s: short of the media's very end, where the
 * element would stay ended and show no frame of a later seek.
 */
function shownTime(video: PlaybackElement, t: number): number {
  const end = video.duration;
  return Number.isFinite(end) && end > 0 ? Math.min(t / 1000, Math.max(0, end - OUTPUT_FRAME_MS / 2000)) : t / 1000;
}

/** The element may refuse to play (no data yet, autoplay rules): the next tick tries again. */
function startPlaying(video: PlaybackElement): void {
  try {
    const started = video.play();
    if (started) started.catch(() => {});
  } catch {
    // Same as a refusal.
  }
}
