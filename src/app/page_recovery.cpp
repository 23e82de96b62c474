// Recovery from pages whose web process ended.
#include "src/app/page_recovery.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "src/capture/capture_session.h"
#include "src/recording/panel.h"
#include "src/shell/notifications.h"
#include "src/shell/state.h"
#include "src/shell/win.h"
#include "src/video/preview.h"

namespace kelvo {

namespace {

std::string_view kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::overlay: return "the capture overlay";
    case WindowKind::editor: return "the image editor";
    case WindowKind::recording_panel: return "the recording panel";
    case WindowKind::video_editor: return "the video editor";
    case WindowKind::settings: return "the settings window";
    case WindowKind::updates: return "the updates window";
    case WindowKind::spare_editor:
    case WindowKind::other: break;
  }
  return "a kelvo window";
}

}  // namespace

WindowKind window_kind(std::string_view label) {
  if (overlay_label_index(label)) return WindowKind::overlay;
  if (label.starts_with(win::editor_label_prefix)) return WindowKind::editor;
  if (label == win::spare_editor_label) return WindowKind::spare_editor;
  if (recording::is_panel_label(label)) return WindowKind::recording_panel;
  if (label.starts_with("video-")) return WindowKind::video_editor;
  if (label == "settings") return WindowKind::settings;
  if (label == "updates") return WindowKind::updates;
  return WindowKind::other;
}

std::optional<PagesNotice> pages_ended_notice(const fw::PagesEnded& ended, bool capture_ended) {
  std::vector<WindowKind> kinds;
  for (const auto& label : ended.labels) {
    const WindowKind kind = window_kind(label);
    // Parked out of sight: what they lose is loaded again before anyone looks.
    if (kind == WindowKind::spare_editor || (kind == WindowKind::overlay && !capture_ended)) continue;
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  if (kinds.empty()) return std::nullopt;
  std::vector<std::string_view> names;
  for (WindowKind kind : kinds) names.push_back(kind_name(kind));
  // The overlays of all monitors are one thing to the user.
  const bool one = names.size() == 1;
  PagesNotice notice;
  notice.title = one ? "A kelvo window was reloaded" : "kelvo windows were reloaded";
  std::string body = listed(names);
  body[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[0])));
  body += ended.out_of_memory ? " ran out of memory" : " stopped unexpectedly";
  body += one ? " and was loaded again." : " and were loaded again.";
  if (capture_ended) body += " The capture that was open was cancelled; press the hotkey to capture again.";
  auto has = [&](WindowKind kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  if (has(WindowKind::editor)) body += " The image editor shows its capture as last autosaved.";
  if (has(WindowKind::video_editor)) body += " The video editor shows its recording as last autosaved.";
  notice.body = std::move(body);
  return notice;
}

void recover_pages(fw::App& app, const fw::PagesEnded& ended) {
  bool capture_ended = false;
  for (const auto& label : ended.labels) {
    switch (window_kind(label)) {
      case WindowKind::overlay:
        // Its page cannot end the capture any more: the cover, the pointer and the keyboard
        // would stay taken.
        if (auto state = app.state<AppState>();
            state && !capture_ended && (*state)->capture.with([](const auto& c) { return c.has_value(); })) {
          commands::end_capture(app);
          capture_ended = true;
        }
        break;
      case WindowKind::video_editor:
        // The picture of the page's player would stay over the new page, which starts its own.
        video::preview_forget(label);
        if (auto window = app.get_window(label)) window->hide_surface();
        break;
      default: break;
    }
  }
  if (const auto notice = pages_ended_notice(ended, capture_ended)) show_notification(app, notice->title, notice->body);
}

}  // namespace kelvo
