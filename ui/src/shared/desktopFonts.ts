// The fonts the editor names are Windows fonts; a Linux desktop has its own font for each of
// their roles, which the native side names before the page's first script runs. Texts keep the
// named font in the document and are shown and drawn in the desktop's font of its role.

/** The desktop's fonts under their real family names. */
export interface DesktopFonts {
  /** GTK's font setting: what the desktop's own windows use. */
  interface: string;
  sansSerif: string;
  serif: string;
  monospace: string;
  cursive: string;
}

const ROLE_OF: Readonly<Record<string, keyof DesktopFonts>> = {
  "Segoe UI Variable Text": "interface",
  "Segoe UI": "interface",
  Arial: "sansSerif",
  Georgia: "serif",
  Consolas: "monospace",
  "Segoe Print": "cursive",
};

/** The fonts the native side gave this page; none without it (the test browser). */
export function desktopFonts(): DesktopFonts | undefined {
  return globalThis.__KELVO__?.desktopFonts;
}

/** The family a font named by the editor is drawn in: the desktop's font of its role. */
export function realFamily(family: string): string {
  const role = ROLE_OF[family];
  const fonts = desktopFonts();
  return role && fonts ? fonts[role] : family;
}

/** The CSS family list of a text: its font, then the interface font, then the system's. */
export function familyList(family: string): string {
  const names = [...new Set([realFamily(family), realFamily("Segoe UI")])];
  return `${names.map((n) => `"${n}"`).join(", ")}, system-ui, sans-serif`;
}

export interface FontChoice {
  /** The name stored in the document. */
  value: string;
  /** The font's real name, shown to the user. */
  label: string;
}

/** The choices of a font list: one per real font, in the order of `families`. */
export function fontChoices(families: readonly string[]): FontChoice[] {
  const seen = new Set<string>();
  const choices: FontChoice[] = [];
  for (const value of families) {
    const label = realFamily(value);
    if (seen.has(label)) continue;
    seen.add(label);
    choices.push({ value, label });
  }
  return choices;
}

/** The choice that shows a text's family: the first one drawn in the same font. */
export function choiceOf(families: readonly string[], family: string): string {
  const label = realFamily(family);
  return fontChoices(families).find((c) => c.label === label)?.value ?? family;
}

/** The desktop's text size over the 96-DPI one, as the native side gave it; 1 without it. */
export function textScale(): number {
  const scale = globalThis.__KELVO__?.textScale;
  return typeof scale === "number" && Number.isFinite(scale) && scale > 0 ? scale : 1;
}

/** The event the native side sends the page when the desktop's text size changes. */
export const TEXT_SCALE_EVENT = "kelvo-text-scale";

/**
 * Gives the page's style sheet the desktop's text size (--text-scale, which every text size of the
 * style sheets is multiplied by), now and whenever the desktop changes it.
 */
export function applyTextScale(root: HTMLElement, target: EventTarget = window): void {
  const apply = () => root.style.setProperty("--text-scale", String(textScale()));
  apply();
  target.addEventListener(TEXT_SCALE_EVENT, apply);
}

/** Gives the page's style sheet the desktop's fonts: --font, --font-serif and --font-mono. */
export function applyDesktopFonts(root: HTMLElement): void {
  if (!desktopFonts()) return;
  root.style.setProperty("--font", familyList("Segoe UI"));
  root.style.setProperty("--font-serif", `"${realFamily("Georgia")}"`);
  root.style.setProperty("--font-mono", `"${realFamily("Consolas")}"`);
}
