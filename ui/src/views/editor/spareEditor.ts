// What the native side sends a spare editor's page when it makes the window a capture's editor.
import type { LoadedCapture, Settings } from "../../shared/types";
import { isRecord, type HandedCapture } from "./imageEditorSession";

export interface EditorOpen {
  id: string;
  /** The capture and settings handed over with the open; absent, the editor asks for them. */
  handed?: HandedCapture;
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
 * or is another capture's, is dropped, so that the editor loads its own from the store.
 */
export function parseEditorOpen(payload: unknown): EditorOpen | null {
  if (!isRecord(payload) || typeof payload.id !== "string" || payload.id === "") return null;
  const { id, capture, settings } = payload;
  if (!isLoadedCapture(capture, id) || !isRecord(settings)) return { id };
  return { id, handed: { capture, settings: settings as unknown as Settings } };
}
