// The web processes a program started, read from /proc: WebKit names them, and they run as the
// program's children (or a sandbox's, below it).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace testprog {

// Every process's parent and name.
inline std::map<pid_t, std::pair<pid_t, std::string>> process_table() {
  std::map<pid_t, std::pair<pid_t, std::string>> table;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (name) state ppid …"; the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    table[pid_t(std::stol(name))] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  return table;
}

// The running web processes below the program.
inline std::set<pid_t> web_processes(pid_t program) {
  const auto table = process_table();
  std::set<pid_t> found;
  for (const auto& [pid, entry] : table) {
    // The kernel keeps 15 characters of a name: "WebKitWebProces".
    if (entry.second.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = entry.first; up > 1;) {
      if (up == program) {
        found.insert(pid);
        break;
      }
      auto it = table.find(up);
      if (it == table.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

// The web processes below the program that are not among `known`.
inline std::set<pid_t> new_web_processes(pid_t program, const std::set<pid_t>& known) {
  std::set<pid_t> fresh;
  for (pid_t pid : web_processes(program))
    if (!known.count(pid)) fresh.insert(pid);
  return fresh;
}

}  // namespace testprog
