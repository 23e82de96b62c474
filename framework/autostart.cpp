#include "framework/autostart.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fw {

namespace fs = std::filesystem;

namespace {


// One argument of Exec: quoted, with the characters the rules reserve escaped, then the
// backslashes of the string value escaped once more.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string autostart_entry(const std::string& name, const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = exec_argument(exe);
  for (const auto& arg : args) exec += " " + exec_argument(arg);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
         "\nStartupNotify=false\nTerminal=false\n";
}

Autostart::Autostart(std::vector<std::string> args) : args_(std::move(args)) {}

Result<void> Autostart::init(App& app) {
  name_ = app.context().config.product_name;
  if (name_.empty()) return fail("the autostart entry needs a product name");
  std::error_code ec;
  exe_ = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return fail("the executable's path: " + os_error_text(ec));
  entry_path_ = (fs::path(g_get_user_config_dir()) / "autostart" / (name_ + ".desktop")).string();
  return {};
}

Result<void> Autostart::enable() {
  if (entry_path_.empty()) return fail("the autostart facility is not initialised");
  std::error_code ec;
  fs::create_directories(fs::path(entry_path_).parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  const std::string tmp = entry_path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error_text(errno));
    out << autostart_entry(name_, exe_, args_);
    out.flush();
    if (!out) {
      int code = errno;
      fs::remove(tmp, ec);
      return fail(os_error_text(code));
    }
  }
  fs::rename(tmp, entry_path_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(os_error_text(ec));
  }
  return {};
}

Result<void> Autostart::disable() {
  if (entry_path_.empty()) return fail("the autostart facility is not initialised");
  std::error_code ec;
  fs::remove(entry_path_, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return !entry_path_.empty() && fs::exists(entry_path_, ec);
}

}  // namespace fw
