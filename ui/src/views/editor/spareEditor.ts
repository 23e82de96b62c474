// What the native side sends a spare editor's page when it makes the window a capture's editor.
import type { LoadedCapture, Settings } from "../../shared/types";
import { isRecord, type HandedCapture } from "./imageEditorSession";

export interface EditorOpen {
  id: string;
  /** The capture and settings handed over with the open; absent, the editor asks for them. */
  handed?: HandedCapture;
  /** The window's inner size in CSS pixels once it is sized for the capture, which comes later. */
  windowSize?: WindowSize;
}

export interface WindowSize {
  width: number;
  height: number;
}

function windowSizeOf(value: unknown): WindowSize | undefined {
  if (!isRecord(value)) return undefined;
  const { width, height } = value;
  const side = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n) && n > 0;
  return side(width) && side(height) ? { width, height } : undefined;
}

function isLoadedCapture(value: unknown, id: string): value is LoadedCapture {
  return (
    isRecord(value) &&
    value.id === id &&
    typeof value.pngPath === "string" &&
    typeof value.json === "string"
  );
}

/**
 * The open read from its payload: null without a capture id. A handed capture that is not whole,
 * or is another capture's, is dropped, so that the editor loads its own from the store; a window
 * size that is not two whole positive numbers is dropped, and the editor then fits at once.
 */
export function parseEditorOpen(payload: unknown): EditorOpen | null {
  if (!isRecord(payload) || typeof payload.id !== "string" || payload.id === "") return null;
  const { id, capture, settings } = payload;
  const windowSize = windowSizeOf(payload.windowSize);
  const open: EditorOpen = windowSize ? { id, windowSize } : { id };
  if (!isLoadedCapture(capture, id) || !isRecord(settings)) return open;
  return { ...open, handed: { capture, settings: settings as unknown as Settings } };
}
