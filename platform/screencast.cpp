// The screen-cast portal's logic apart from D-Bus and PipeWire.
#include "platform/screencast.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <glib.h>

#include "platform/registry.h"

namespace platform::screencast {

namespace {

// A portal token is a short printable word; a larger file is not ours.
constexpr std::size_t token_limit = 4096;

std::string refusal(std::uint32_t code) {
  return code == 1 ? "the screen share was cancelled" : "the desktop refused the screen share";
}

bool printable(const std::string& text) {
  return !text.empty() && text.size() <= token_limit &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

std::uint32_t cursor_mode_for(std::uint32_t available) {
  return available & cursor_metadata ? cursor_metadata : cursor_hidden;
}

std::optional<std::size_t> stream_holding(const std::vector<Stream>& streams, const Rect& selection) {
  const std::int64_t cx = selection.x + std::int64_t{selection.w} / 2, cy = selection.y + std::int64_t{selection.h} / 2;
  for (std::int64_t scale = 1; scale <= 4; ++scale)
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const Rect& m = streams[i].logical;
      if (cx >= m.x * scale && cx < m.right() * scale && cy >= m.y * scale && cy < m.bottom() * scale) return i;
    }
  return std::nullopt;
}

std::optional<Crop> crop_for(const Rect& selection, const Stream& stream, std::uint32_t frame_w, std::uint32_t frame_h) {
  if (stream.logical.empty() || frame_w == 0 || frame_h == 0) return std::nullopt;
  // The monitor's origin in physical pixels, at the frame's own scale.
  const std::int64_t ox = std::int64_t{stream.logical.x} * frame_w / stream.logical.w;
  const std::int64_t oy = std::int64_t{stream.logical.y} * frame_h / stream.logical.h;
  auto inside = intersect(selection, Rect{static_cast<std::int32_t>(ox), static_cast<std::int32_t>(oy), frame_w, frame_h});
  if (!inside) return std::nullopt;
  return Crop{static_cast<std::uint32_t>(inside->x - ox), static_cast<std::uint32_t>(inside->y - oy),
              static_cast<std::uint32_t>(inside->x - selection.x), static_cast<std::uint32_t>(inside->y - selection.y),
              inside->w, inside->h};
}

fw::Result<std::string> session_handle(std::uint32_t code, GVariant* results) {
  if (code != 0) return fw::fail(refusal(code));
  const char* handle = nullptr;
  if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle) || !*handle)
    return fw::fail("the screen-cast portal gave no session");
  return std::string(handle);
}

fw::Result<void> sources_selected(std::uint32_t code, GVariant*) {
  if (code != 0) return fw::fail(refusal(code));
  return {};
}

fw::Result<Started> started(std::uint32_t code, GVariant* results) {
  if (code != 0) return fw::fail(refusal(code));
  Started out;
  GVariant* streams = results ? g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  if (streams) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      Stream s{node, {}};
      gint32 x = 0, y = 0, w = 0, h = 0;
      if (g_variant_lookup(props, "position", "(ii)", &x, &y)) s.logical.x = x, s.logical.y = y;
      if (g_variant_lookup(props, "size", "(ii)", &w, &h) && w > 0 && h > 0)
        s.logical.w = static_cast<std::uint32_t>(w), s.logical.h = static_cast<std::uint32_t>(h);
      g_variant_unref(props);
      // A monitor without a size cannot be placed; it is left out.
      if (!s.logical.empty()) out.streams.push_back(s);
    }
    g_variant_unref(streams);
  }
  if (out.streams.empty()) return fw::fail("the screen-cast portal shared no monitor");
  const char* token = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &token) && printable(token)) out.restore_token = token;
  return out;
}

std::string token_file() {
  return (std::filesystem::path(registry::default_store_file()).parent_path() / "screencast-token").string();
}

std::optional<std::string> load_token(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(token_limit + 2, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (text.back() == '\n') text.pop_back();
  if (!printable(text)) return std::nullopt;
  return text;
}

fw::Result<void> save_token(const std::string& file, const std::string& token) {
  if (!printable(token)) return fw::fail("the screen-cast portal's restore token is not text");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (ec) return fw::fail(fw::os_error_text(ec.value()));
  const std::string tmp = file + ".tmp";
  ::unlink(tmp.c_str());
  // The token lets any program of the user's cast the screen without a question: the user's alone.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fw::fail(fw::os_error_text(errno));
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int code = written ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 || !written || std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = code ? code : errno;
    ::unlink(tmp.c_str());
    return fw::fail(fw::os_error_text(err));
  }
  return {};
}

void forget_token(const std::string& file) { ::unlink(file.c_str()); }

}  // namespace platform::screencast
