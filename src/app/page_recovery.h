// Recovery from pages whose web process ended: what ends with them, and the one notification that
// tells the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace kelvo {

enum class WindowKind { overlay, editor, spare_editor, recording_panel, video_editor, settings, updates, other };

WindowKind window_kind(std::string_view label);

struct PagesNotice {
  std::string title;
  std::string body;
};

// What the notification says of windows whose pages ended together; `capture_ended` when a
// capture that was open ended with them. It names what the user could see: the overlays only with
// their capture, never the spare editor. None when that leaves nothing to name.
std::optional<PagesNotice> pages_ended_notice(const fw::PagesEnded& ended, bool capture_ended);

// Ends what waited on the ended pages (an open capture, a video's picture over its editor) and
// tells the user once; the framework loads the pages again afterwards.
void recover_pages(fw::App& app, const fw::PagesEnded& ended);

}  // namespace kelvo
