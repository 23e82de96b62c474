// The clipboard's retry and the file copy.
#include "src/shell/clipboard.h"

#include <climits>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kelvo {

namespace {

fw::Bytes bytes_of(const std::string& text) { return fw::Bytes(text.begin(), text.end()); }

}  // namespace

fw::Result<void> write_clipboard_with_retry(const std::function<fw::Result<void>()>& attempt) {
  auto first = attempt();
  if (first) return first;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = attempt();
  if (second) return second;
  return fw::fail("clipboard failed twice: " + first.error() + "; " + second.error());
}

std::string file_uri(const std::string& absolute_path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

fw::Result<void> put_file_on_clipboard(platform::Clipboard& clipboard, const std::string& path) {
  // The file's real path, as the list names it; a file that does not resolve cannot be offered.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fw::fail(clipboard_conversion_text);
  const std::string uri = file_uri(resolved.get());
  auto set = clipboard.set({{"text/uri-list", bytes_of(uri + "\r\n")}, {"x-special/gnome-copied-files", bytes_of("copy\n" + uri)}});
  if (!set) return fw::fail(clipboard_held_text);
  return {};
}

fw::Result<void> copy_file_to_clipboard(platform::Clipboard& clipboard, const std::string& path) {
  return write_clipboard_with_retry([&] { return put_file_on_clipboard(clipboard, path); });
}

fw::Result<void> copy_file_to_clipboard(fw::App& app, const std::string& path) {
  platform::SystemClipboard clipboard(app);
  return copy_file_to_clipboard(clipboard, path);
}

}  // namespace kelvo
