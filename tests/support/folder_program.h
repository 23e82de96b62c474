// A stand-in for the desktop's program for folders, set up in a test profile's XDG folders: it
// writes every folder it is started with, one a line, to a log.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The other way round: every program the machine has for folders is taken off them in the test
// profile, so the profile has none although a file manager is installed.
inline void hide_folder_programs(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::string removed;
  GList* all = g_app_info_get_all_for_type("inode/directory");
  for (GList* app = all; app; app = app->next) removed += std::string(g_app_info_get_id(G_APP_INFO(app->data))) + ";";
  g_list_free_full(all, g_object_unref);
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list") << "[Removed Associations]\ninode/directory=" << removed << "\n";
}

}  // namespace testsupport
