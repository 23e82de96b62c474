// The raw-frame scheme "frame": "/<session>-<index>" answers that monitor's frozen RGBA pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/app.h"
#include "src/shell/state.h"

namespace kelvo::frame_protocol {

struct FramePath {
  std::uint64_t session;
  std::uint64_t index;
};

// Leading "/" skipped, then two unsigned decimals joined by "-"; nothing for a malformed path.
std::optional<FramePath> parse_frame_path(std::string_view path);

// 200 with the pixels and their size, 400 for a malformed path, 404 for a stale session or index.
fw::SchemeResponse serve_frame(AppState& state, std::string_view path);

// The scheme handler: the work goes to the blocking pool.
void handle_request(fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder);

}  // namespace kelvo::frame_protocol
