// The history panel's focus and key policy. Enter on a tile jumps and the zoom buttons and
// toggles take every key: rules meant for keyboard focus. A pointer click leaves the focus on the
// pressed button, and a later press on the canvas does not move it (the canvas prevents the
// press's default), so the editor's keys would stay captured. The focus a pointer gave is given
// back, and a press elsewhere ends it.

/** Keeps only keyboard focus on `panel`'s buttons; returns the function that stops it. */
export function keepKeyboardFocusOnly(panel: HTMLElement): () => void {
  const giveBack = (e: MouseEvent): void => {
    // A click made by the keyboard has no click count and keeps its focus.
    if (e.type === "click" && e.detail === 0) return;
    (e.target as Element | null)?.closest("button")?.blur();
  };
  const releaseFocus = (e: PointerEvent): void => {
    const focused = document.activeElement;
    if (!(focused instanceof HTMLElement) || !panel.contains(focused)) return;
    if (e.target instanceof Node && panel.contains(e.target)) return;
    focused.blur();
  };
  panel.addEventListener("click", giveBack);
  panel.addEventListener("dragend", giveBack);
  window.addEventListener("pointerdown", releaseFocus, true);
  return () => {
    panel.removeEventListener("click", giveBack);
    panel.removeEventListener("dragend", giveBack);
    window.removeEventListener("pointerdown", releaseFocus, true);
  };
}

/** Enter and Space on a panel button activate it and go no further, to the editor's shortcuts. */
export function keepActivationKeys(e: KeyboardEvent): void {
  if (e.key === "Enter" || e.key === " ") e.stopPropagation();
}
