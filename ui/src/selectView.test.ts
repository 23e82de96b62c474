import { describe, expect, it } from "vitest";
import { selectView } from "./selectView";
import ImageEditor from "./views/editor/ImageEditor.svelte";
import CaptureOverlay from "./views/overlay/CaptureOverlay.svelte";
import SpareEditor from "./views/editor/SpareEditor.svelte";
import RecordingPanel from "./views/recording/RecordingPanel.svelte";
import SettingsView from "./views/settings/SettingsView.svelte";
import UpdatesView from "./views/updates/UpdatesView.svelte";
import VideoEditor from "./views/video/VideoEditor.svelte";

describe("selectView", () => {
  it.each([
    ["", SettingsView, {}],
    ["?win=settings", SettingsView, {}],
    ["?win=Settings", SettingsView, {}],
    ["?win=OVERLAY&i=1", SettingsView, {}],
    ["?win=unknown&id=x", SettingsView, {}],
    ["?win=overlay", CaptureOverlay, { index: 0 }],
    ["?win=overlay&i=2", CaptureOverlay, { index: 2 }],
    ["win=overlay&i=1", CaptureOverlay, { index: 1 }],
    ["?win=editor&id=20240101-120000-123", ImageEditor, { id: "20240101-120000-123" }],
    ["?win=editor", ImageEditor, { id: "" }],
    ["?win=spare-editor&id=ignored", SpareEditor, {}],
    ["?win=video&id=rec-1", VideoEditor, { id: "rec-1" }],
    ["?win=video", VideoEditor, { id: "" }],
    ["?win=recording&id=rec-1", RecordingPanel, { id: "rec-1", copied: true }],
    ["?win=recording", RecordingPanel, { id: "", copied: true }],
    ["?win=recording&id=rec-1&copied=0", RecordingPanel, { id: "rec-1", copied: false }],
    ["?win=recording&id=rec-1&copied=1", RecordingPanel, { id: "rec-1", copied: true }],
    ["?win=updates&id=ignored", UpdatesView, {}],
  ])("%j mounts the right view with its props", (search, component, props) => {
    const view = selectView(search);
    expect(view.component).toBe(component);
    expect(view.props).toEqual(props);
  });
});
