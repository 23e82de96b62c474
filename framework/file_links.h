// Where a save through a symlink lands: a user who links a settings file elsewhere (a dotfiles
// folder) keeps the link, and the file it points at gets the new text.
#pragma once

#include <filesystem>
#include <system_error>

namespace fw {

// The path with the symlinks of its last component followed, relative targets read from the
// link's folder; the path itself when it is no link or the chain does not end (a loop).
inline std::filesystem::path link_target(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr int max_links = 40;  // as the system's own limit on a path's links
  fs::path at = path;
  for (int hop = 0; hop < max_links; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return path;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return path;
}

}  // namespace fw
