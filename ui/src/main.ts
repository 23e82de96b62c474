// The page's entry: every window loads it once and mounts one root view.
import "./style.css";
// Takes over native event delivery at load, before any view listens.
import "./framework";
import { mount } from "svelte";
import { selectView } from "./selectView";
import { applyDesktopFonts, applyTextScale } from "./shared/desktopFonts";

function viewBootstrap(): void {
  applyDesktopFonts(document.documentElement);
  applyTextScale(document.documentElement);
  const { component, props } = selectView(location.search);
  mount(component, { target: document.getElementById("app")!, props });
}

viewBootstrap();
