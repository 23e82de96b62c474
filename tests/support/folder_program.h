// A stand-in for the desktop's program for folders, set up in a test profile's XDG folders: it
// writes every folder it is started with, one a line, to a log.
#pragma once

#include <filesystem>
#include <fstream>

namespace testsupport {

inline void install_folder_program(const std::filesystem::path& home, const std::filesystem::path& log) {
  namespace fs = std::filesystem;
  const fs::path script = home / "open-folder.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" << script.string()
      << " %F\nMimeType=inode/directory;\nNoDisplay=true\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\ninode/directory=test-folders.desktop\n";
}

}  // namespace testsupport
