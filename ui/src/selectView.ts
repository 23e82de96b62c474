// Which root view a window's page mounts, decided by the query of its address alone.
import type { Component } from "svelte";
import ImageEditor from "./views/editor/ImageEditor.svelte";
import CaptureOverlay from "./views/overlay/CaptureOverlay.svelte";
import SpareEditor from "./views/editor/SpareEditor.svelte";
import RecordingPanel from "./views/recording/RecordingPanel.svelte";
import SettingsView from "./views/settings/SettingsView.svelte";
import UpdatesView from "./views/updates/UpdatesView.svelte";
import VideoEditor from "./views/video/VideoEditor.svelte";

export interface RootView {
  component: Component<any>;
  props: Record<string, unknown>;
}

// Checks the props against the component here, where both are known.
function rootView<Props extends Record<string, unknown>>(
  component: Component<Props>,
  props: Props,
): RootView {
  return { component: component as Component<any>, props };
}

/** `search`: the address's query string, with or without its "?". */
export function selectView(search: string): RootView {
  const query = new URLSearchParams(search);
  const id = query.get("id") ?? "";
  switch (query.get("win")) {
    case "overlay":
      return rootView(CaptureOverlay, { index: Number(query.get("i") ?? 0) });
    case "editor":
      return rootView(ImageEditor, { id });
    case "spare-editor":
      return rootView(SpareEditor, {});
    case "updates":
      return rootView(UpdatesView, {});
    case "video":
      return rootView(VideoEditor, { id });
    case "recording":
      // "copied=0": the copy made when the recording ended failed, so the panel does not claim it.
      return rootView(RecordingPanel, { id, copied: query.get("copied") !== "0" });
    default:
      // Any other value, or none, is the settings window.
      return rootView(SettingsView, {});
  }
}
