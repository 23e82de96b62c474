// The recording's frame rate as the page sees it: the output clock of the editor and the export.
// The native side's recording format holds the same figure; the two change together.

/** Frames per second of every recording and every export. */
export const RECORDING_FRAME_RATE = 30;
/** One frame of the output time axis, ms. */
export const OUTPUT_FRAME_MS = 1000 / RECORDING_FRAME_RATE;
