// The raw-frame scheme: the frozen pixels of one monitor of the open capture, for its overlay page.
#include "src/capture/frame_protocol.h"

#include <algorithm>

#include "framework/pages.h"
#include "framework/trace.h"
#include "src/capture/capture.h"
#include "src/shell/state.h"

namespace kelvo::frame_protocol {

namespace {

fw::SchemeResponse response(int status) {
  fw::SchemeResponse r;
  r.status = status;
  // Raw screen pixels: readable by the program's own origin only (the framework's default).
  r.headers = {{"access-control-expose-headers", "x-frame-width, x-frame-height"}};
  return r;
}

}  // namespace

std::optional<FramePath> parse_frame_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto dash = path.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto session = parse_decimal(path.substr(0, dash));
  auto index = parse_decimal(path.substr(dash + 1));
  if (!session || !index) return std::nullopt;
  return FramePath{*session, *index};
}

fw::SchemeResponse serve_frame(AppState& state, std::string_view path) {
  fw::Bytes pixels;
  std::uint32_t width = 0, height = 0;
  {
    auto capture = state.capture.lock();
    auto parsed = parse_frame_path(path);
    if (!parsed) return response(400);
    if (!*capture || (*capture)->session != parsed->session || parsed->index >= (*capture)->frames.size())
      return response(404);
    const MonitorFrame& frame = (*capture)->frames[parsed->index];
    pixels = fw::populated_bytes(frame.rgba.size());
    std::copy(frame.rgba.begin(), frame.rgba.end(), pixels.begin());
    width = frame.width;
    height = frame.height;
  }
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  fw::SchemeResponse r = response(200);
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("cache-control", "no-store");
  r.headers.emplace_back("x-frame-width", std::to_string(width));
  r.headers.emplace_back("x-frame-height", std::to_string(height));
  r.body = std::move(pixels);
  fw::trace_step("frame-served");
  return r;
}

void handle_request(fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
  std::string path = request.path.empty() ? "/" : request.path;
  app.spawn_blocking([&app, path = std::move(path), responder] {
    auto state = app.state<AppState>();
    responder.respond(state ? serve_frame(**state, path) : response(404));
  });
}

}  // namespace kelvo::frame_protocol
