// Whether a media element has a picture to give a canvas. A paused element can report its seek
// done and its data there a moment before the frame reaches it, and nothing says when it does; a
// canvas drawn in that moment shows no picture until something else redraws it.

/** A check that reads one pixel of its own: the source scaled down to it is transparent without a picture. */
export function framePresence(): (source: CanvasImageSource) => boolean {
  let ctx: OffscreenCanvasRenderingContext2D | null = null;
  return (source) => {
    ctx ??= new OffscreenCanvas(1, 1).getContext("2d", { willReadFrequently: true });
    if (!ctx) return true;
    ctx.clearRect(0, 0, 1, 1);
    try {
      ctx.drawImage(source, 0, 0, 1, 1);
      return ctx.getImageData(0, 0, 1, 1).data[3]! > 0;
    } catch {
      // Another origin's picture cannot be read back: nothing tells, so nothing is waited for.
      return true;
    }
  };
}
