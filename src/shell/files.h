// Whole-file reads and writes with the system's error texts, shared by the settings file, the
// capture store and the recordings folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace kelvo::files {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each ill-formed part (the longest start of a sequence that cannot go on, or one
// stray byte) replaced by U+FFFD, for names that must enter JSON.
std::string lossy_utf8(std::string_view bytes);

// Size limits of the stored texts, well above the largest file the program writes of each kind
// (an editor's history keeps at most 500 whole documents), so that a damaged or foreign file is
// refused before it is read into memory.
inline constexpr std::size_t small_text_limit = std::size_t{1} << 20;     // settings, info, value store
inline constexpr std::size_t events_text_limit = std::size_t{64} << 20;   // a recording's events
inline constexpr std::size_t document_text_limit = std::size_t{128} << 20;  // capture and edit documents

// The error of a stored file that is a FIFO, a device or a socket: such a file is never read.
inline constexpr std::string_view not_regular_text = "not a regular file";

// Opens `path` for reading without blocking (a FIFO would wait for a writer) and refuses anything
// but a regular file: a folder with the system's EISDIR text, the rest with not_regular_text.
// The caller owns the descriptor.
fw::Result<int> open_regular(const std::filesystem::path& path);

// The whole file as UTF-8 text, read through open_regular; bytes that are not UTF-8 give "stream did not contain valid UTF-8",
// a file of more than `max_bytes` "the file is larger than N MiB".
fw::Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes = document_text_limit);

// Creates or truncates `path` and writes all of `bytes`; `flush` waits until they are on disk.
// A `path` that is not a regular file is refused without blocking.
fw::Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, bool flush);

// Writes `bytes` as "<path>.tmp" and renames it over `path`, so that `path` is either the old
// file or the whole new one; the temporary is removed when any step fails.
fw::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, bool flush);

// Removes the ".tmp" files that interrupted saves left in `dir`: those whose name up to the first
// "." is accepted by `owned` (an id, or the settings file's name). Returns how many went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir,
                                        const std::function<bool(std::string_view stem)>& owned);

// Locks the folder (flock on the folder itself) for the rest of the process: the instance that
// holds it is the one running for this user. True when this process now holds it, false when
// another running instance does, an error when the folder cannot be opened or locked.
fw::Result<bool> hold_folder_lock(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing `to` in that one step.
fw::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelvo::files
