// The program's writes to the clipboard: one retry for any of them, and a file offered as a file
// list, the way file managers copy files.
#pragma once

#include <functional>
#include <string>

#include "framework/app.h"
#include "platform/clipboard.h"

namespace kelvo {

inline constexpr const char* clipboard_held_text =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* clipboard_conversion_text =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

// Another program may hold the clipboard for a moment: `attempt`, and after 50 ms a second;
// "clipboard failed twice: " and both texts.
fw::Result<void> write_clipboard_with_retry(const std::function<fw::Result<void>()>& attempt);

// "file://" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::string& absolute_path);

// One attempt: the resolved path as "text/uri-list" (the URI and CRLF) and
// "x-special/gnome-copied-files" ("copy", a line feed, the URI), set together. Taking the
// clipboard replaces what other programs had offered on it.
fw::Result<void> put_file_on_clipboard(platform::Clipboard& clipboard, const std::string& path);

// put_file_on_clipboard with the retry.
fw::Result<void> copy_file_to_clipboard(platform::Clipboard& clipboard, const std::string& path);
// On the program's own clipboard.
fw::Result<void> copy_file_to_clipboard(fw::App& app, const std::string& path);

}  // namespace kelvo
