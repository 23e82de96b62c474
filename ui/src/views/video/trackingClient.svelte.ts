// The video editor's tracking client: the tracks it holds, the requests it starts, cancels and
// retries as the stored document changes, the per-shape tracking status, and the complete set of
// tracks an export waits for.
import { untrack } from "svelte";
import { SvelteMap, SvelteSet } from "svelte/reactivity";
import type { AnnotationDoc, Shape } from "../../shared/editor/annotationModel";
import type { TextMeasurer } from "../../shared/editor/shapeGeometry";
import { backendCommands } from "../../shared/backendCommands";
import type { TrackKey } from "../../shared/types";
import { trackRequestFor, trackRequestsOf, type SampleList, type TrackRequest, type TrackSource } from "./tracks";

export type TrackingCommands = Pick<typeof backendCommands, "videoTrack" | "videoTrackCancel">;

export type TrackStatus = "off" | "pending" | "failed" | "on";

export const UNTRACKED_EXPORT_TEXT =
  "An annotation could not be tracked. Retry tracking or turn off Follow content for that annotation.";
export const EXPORT_CANCELLED_TEXT = "Export cancelled";
/** The tracker's model could not be loaded: retrying cannot help until the program is repaired. */
export const MODEL_LOAD_FAILURE_PREFIX = "Could not load the object tracker: ";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function exportCancelled(): DOMException {
  return new DOMException(EXPORT_CANCELLED_TEXT, "AbortError");
}

function isSampleList(value: unknown): value is SampleList {
  return Array.isArray(value) && value.every((v) => typeof v === "number" && Number.isFinite(v));
}

function samplesOf(answer: unknown): SampleList {
  const samples = (answer as { samples?: unknown } | null)?.samples;
  if (!isSampleList(samples)) throw new Error("the tracking answer holds no list of samples");
  return samples;
}

export class TrackingClient implements TrackSource {
  readonly recordingId: string;
  readonly measure: TextMeasurer;
  readonly duration: number;

  readonly tracks = new SvelteMap<TrackKey, SampleList>();
  readonly pendingTracks = new SvelteSet<TrackKey>();
  readonly failedTracks = new SvelteSet<TrackKey>();
  /** The error text of each failed key, for the inspector. */
  readonly trackErrors = new SvelteMap<TrackKey, string>();
  /** The settling promise of each running request; it never rejects. */
  readonly trackJobs = new Map<TrackKey, Promise<void>>();

  readonly #storedDoc: () => AnnotationDoc;
  readonly #commands: TrackingCommands;

  /**
   * `storedDoc` gives the editor's stored document; `measure` is called at every use, so a
   * forwarding function follows the editor's measurer when the canvas installs the real one.
   */
  constructor(
    recordingId: string,
    storedDoc: () => AnnotationDoc,
    measure: TextMeasurer,
    duration: number,
    commands: TrackingCommands = backendCommands,
  ) {
    this.recordingId = recordingId;
    this.#storedDoc = storedDoc;
    this.measure = measure;
    this.duration = duration;
    this.#commands = commands;
  }

  /**
   * Puts the edit document's stored tracks into `tracks`. An entry that is not a list of numbers is
   * left out: its key is then tracked anew, which costs time but loses nothing.
   */
  loadTracks(stored: unknown): void {
    if (stored == null) return;
    if (typeof stored !== "object" || Array.isArray(stored)) {
      throw new Error('the edit document\'s "tracks" is not an object');
    }
    for (const [key, samples] of Object.entries(stored)) {
      if (!isSampleList(samples)) {
        console.warn("stored track left out: not a list of numbers", key);
        continue;
      }
      this.failedTracks.delete(key);
      this.trackErrors.delete(key);
      this.tracks.set(key, samples);
    }
  }

  trackStatus(shape: Shape): TrackStatus {
    const request = trackRequestFor(shape, this.measure);
    if (request === null) return "off";
    if (this.pendingTracks.has(request.key)) return "pending";
    if (this.failedTracks.has(request.key)) return "failed";
    return "on";
  }

  /** Runs from an effect on every change of the stored document, its only dependency. */
  syncTracks(): void {
    const doc = this.#storedDoc();
    untrack(() => {
      const wanted = trackRequestsOf(doc, this.measure);
      for (const [key, request] of wanted) {
        if (!this.tracks.has(key) && !this.pendingTracks.has(key) && !this.failedTracks.has(key)) {
          void this.requestTrack(request);
        }
      }
      // The key stays pending until its request settles.
      for (const key of [...this.pendingTracks]) if (!wanted.has(key)) this.#cancel(key);
    });
  }

  requestTrack(request: TrackRequest): Promise<void> {
    const { key } = request;
    this.pendingTracks.add(key);
    let answer: Promise<unknown>;
    try {
      answer = this.#commands.videoTrack(
        this.recordingId,
        key,
        request.anchorMs,
        request.startMs,
        request.endMs,
        request.rect,
        request.object,
      );
    } catch (error) {
      answer = Promise.reject(error);
    }
    const job: Promise<void> = answer
      .then((value) => {
        this.tracks.set(key, samplesOf(value));
        this.failedTracks.delete(key);
        this.trackErrors.delete(key);
      })
      .catch((error: unknown) => {
        const text = errorText(error);
        // A cancelled request leaves no trace: the key is neither tracked nor failed.
        if (/cancel/i.test(text)) return;
        this.failedTracks.add(key);
        this.trackErrors.set(key, text);
        console.warn("tracking failed", error);
      })
      .finally(() => {
        // A newer request of the same key owns the pending mark then.
        if (this.trackJobs.get(key) !== job) return;
        this.trackJobs.delete(key);
        this.pendingTracks.delete(key);
      });
    this.trackJobs.set(key, job);
    return job;
  }

  /**
   * Asks again for a failed key. A tracker whose model could not be loaded fails the same way
   * every time: the key stays failed and its error text is returned for the inspector to show.
   */
  retryTrack(key: TrackKey): string | null {
    const error = this.trackErrors.get(key);
    if (this.failedTracks.has(key) && error?.startsWith(MODEL_LOAD_FAILURE_PREFIX)) return error;
    this.failedTracks.delete(key);
    this.trackErrors.delete(key);
    this.syncTracks();
    return null;
  }

  /** Every track of `doc`'s followed shapes; throws "Export cancelled" (AbortError) when `signal` aborts. */
  async tracksForExport(doc: AnnotationDoc, signal: AbortSignal): Promise<Map<TrackKey, SampleList>> {
    const wanted = trackRequestsOf(doc, this.measure);
    const keys = [...wanted.keys()];
    for (;;) {
      for (const [key, request] of wanted) {
        if (!this.tracks.has(key) && !this.trackJobs.has(key) && !this.failedTracks.has(key)) {
          void this.requestTrack(request);
        }
      }
      if (signal.aborted) throw exportCancelled();
      await this.#settled(keys, signal);
      if (signal.aborted) throw exportCancelled();
      if (keys.some((key) => this.failedTracks.has(key))) throw new Error(UNTRACKED_EXPORT_TEXT);
      // A key cancelled by an earlier edit settles with neither samples nor failure: ask again.
      if (keys.every((key) => this.tracks.has(key))) break;
    }
    return new Map(keys.map((key) => [key, this.tracks.get(key)!]));
  }

  #settled(keys: readonly TrackKey[], signal: AbortSignal): Promise<void> {
    const jobs = keys.flatMap((key) => this.trackJobs.get(key) ?? []);
    let onAbort = () => {};
    const aborted = new Promise<never>((_, reject) => {
      onAbort = () => reject(exportCancelled());
    });
    signal.addEventListener("abort", onAbort);
    return Promise.race([Promise.all(jobs).then(() => {}), aborted]).finally(() =>
      signal.removeEventListener("abort", onAbort),
    );
  }

  #cancel(key: TrackKey): void {
    try {
      this.#commands.videoTrackCancel(key).catch(() => {});
    } catch {
      // A cancel that cannot be sent changes nothing: the request settles on its own.
    }
  }
}
