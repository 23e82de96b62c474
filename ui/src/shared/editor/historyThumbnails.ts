// The history map's thumbnails: one JPEG object URL per state, drawn again only when the state's
// document changed, and revoked when replaced, when its state is gone and when the panel goes.
import { SvelteMap } from "svelte/reactivity";
import type { AnnotationDoc } from "./annotationModel";
import { HISTORY_LAYOUT } from "./historyLayout";
import { renderThumbnail } from "./shapeRenderer";

export interface ThumbnailSource {
  bitmap: ImageBitmap;
  pixels: ImageData;
}

export class HistoryThumbnails {
  /** The URL of each state's thumbnail; reactive, so tiles show a new one as it comes. */
  readonly urls = new SvelteMap<string, string>();
  readonly #docs = new Map<string, AnnotationDoc>();

  /**
   * Draws the thumbnails of `jobs` one after another, skipping documents already drawn. The
   * returned function abandons the pass: nothing it encodes afterwards is kept.
   */
  draw(jobs: readonly { id: string; doc: AnnotationDoc }[], source: ThumbnailSource): () => void {
    const pass = { abandoned: false };
    void this.#drawPass(pass, jobs, source);
    return () => {
      pass.abandoned = true;
    };
  }

  /** Forgets the thumbnails of states no longer in `nodes`. */
  prune(nodes: ReadonlyMap<string, unknown>): void {
    for (const id of [...this.#docs.keys()]) {
      if (nodes.has(id)) continue;
      const url = this.urls.get(id);
      if (url !== undefined) URL.revokeObjectURL(url);
      this.urls.delete(id);
      this.#docs.delete(id);
    }
  }

  dispose(): void {
    for (const url of this.urls.values()) URL.revokeObjectURL(url);
    this.urls.clear();
    this.#docs.clear();
  }

  async #drawPass(
    pass: { abandoned: boolean },
    jobs: readonly { id: string; doc: AnnotationDoc }[],
    source: ThumbnailSource,
  ): Promise<void> {
    for (const { id, doc } of jobs) {
      if (pass.abandoned) return;
      if (this.#docs.get(id) === doc) continue;
      let url: string;
      try {
        const canvas = renderThumbnail(doc, source.bitmap, source.pixels, 4 * HISTORY_LAYOUT.TW);
        const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.8 });
        if (pass.abandoned) return;
        url = URL.createObjectURL(blob);
      } catch {
        // The tile keeps its placeholder; the next change of the wanted states tries again.
        return;
      }
      const old = this.urls.get(id);
      if (old !== undefined) URL.revokeObjectURL(old);
      this.urls.set(id, url);
      this.#docs.set(id, doc);
    }
  }
}
