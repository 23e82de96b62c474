// Whole-file reads and writes with the system's error texts, shared by the settings file, the
// capture store and the recordings folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace kelvo::files {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each ill-formed part (the longest start of a sequence that cannot go on, or one
// stray byte) replaced by U+FFFD, for names that must enter JSON.
std::string lossy_utf8(std::string_view bytes);

// The whole file as UTF-8 text; bytes that are not UTF-8 give "stream did not contain valid UTF-8".
fw::Result<std::string> read_text(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`; `flush` waits until they are on disk.
fw::Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, bool flush);

// Renames `from` to `to`, replacing `to` in that one step.
fw::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelvo::files
