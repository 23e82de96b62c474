// The shortcuts sheet as the user sees it: sections and key caps, and closing by a press outside the card.
import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it, vi } from "vitest";
import ShortcutsHelp from "./ShortcutsHelp.svelte";
import type { ShortcutRow } from "./shortcuts";

let mounted: { component: object; host: HTMLElement } | null = null;

function mountSheet(extra?: ShortcutRow[]) {
  const onClose = vi.fn();
  const host = document.createElement("div");
  document.body.append(host);
  const component = mount(ShortcutsHelp, { target: host, props: extra ? { extra, onClose } : { onClose } });
  mounted = { component, host };
  flushSync();
  return { host, onClose };
}

function pointerDown(el: Element) {
  el.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true }));
}

afterEach(() => {
  if (mounted) {
    unmount(mounted.component);
    mounted.host.remove();
    mounted = null;
  }
});

describe("ShortcutsHelp", () => {
  it("lists the editor's table by group with its key caps", () => {
    const { host } = mountSheet();
    const dialog = host.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe("Keyboard shortcuts");
    expect(host.querySelector("h2")!.textContent).toBe("Shortcuts Esc to close");
    expect([...host.querySelectorAll("h3")].map((h) => h.textContent)).toEqual([
      "Tools",
      "Color & width",
      "Text",
      "History",
      "View",
      "Edit",
      "Finish",
    ]);
    const lines = [...host.querySelectorAll(".line")].map((l) => [l.querySelector("kbd")!.textContent, l.lastChild!.textContent]);
    expect(lines).toHaveLength(60);
    expect(lines).toContainEqual(["Ctrl + Shift+Z", "Redo"]);
    expect(lines).toContainEqual([" + ", "Marker: later number"]);
    expect(lines.filter(([, label]) => label === "Redo")).toHaveLength(1);
    const plusCap = [...host.querySelectorAll("kbd")].find((k) => k.textContent === " + ") as HTMLElement;
    expect(plusCap.innerText).toBe("+");
    expect(host.querySelector("p")!.textContent).toBe(
      "Mouse: wheel = stroke width · Shift+wheel = font size · Ctrl+wheel = zoom · right-click = quick colors · middle-drag or Space+drag = pan",
    );
    // It must not pull focus away from the editor: its keys stay live while it is open.
    expect(document.activeElement).not.toBe(dialog);
  });

  it("shows a host's rows first, under their own group", () => {
    const { host } = mountSheet([
      { keys: "space", action: "", label: "Play / pause (also K)", group: "Recording" },
      { keys: "alt+i", action: "", label: "Trim start at playhead", group: "Recording" },
    ]);
    const first = host.querySelector("section")!;
    expect(first.querySelector("h3")!.textContent).toBe("Recording");
    expect([...first.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Space", "Alt + I"]);
    expect(host.querySelectorAll(".line")).toHaveLength(62);
  });

  it("closes on a press on the surround, not on a press inside the card", () => {
    const { host, onClose } = mountSheet();
    const seenByWindow = vi.fn();
    window.addEventListener("pointerdown", seenByWindow);
    try {
      pointerDown(host.querySelector("kbd")!);
      pointerDown(host.querySelector(".card")!);
      expect(onClose).not.toHaveBeenCalled();
      expect(seenByWindow).not.toHaveBeenCalled();
      pointerDown(host.querySelector(".scrim")!);
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener("pointerdown", seenByWindow);
    }
  });
});
