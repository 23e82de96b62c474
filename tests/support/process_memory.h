// The memory a program and every process it started hold, read from /proc: PSS (shared pages
// divided among the processes that map them) and USS (pages no other process maps), per process
// and in all.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/web_processes.h"

namespace testprog {

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  double pss_mb = 0, uss_mb = 0;
};

// The root and every process below it, parents before their children.
inline std::vector<pid_t> process_tree(pid_t root) {
  const auto table = process_table();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, entry] : table)
      if (entry.first == tree[i]) tree.push_back(pid);
  return tree;
}

// One process's figures from smaps_rollup; false once the process has gone.
inline bool read_memory(pid_t pid, ProcessMemory& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return false;
  std::string key;
  long kb = 0;
  long pss = -1, private_kb = 0;
  while (in >> key) {
    if (key == "Pss:" && in >> kb) pss = kb;
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> kb) private_kb += kb;
    in.ignore(1 << 20, '\n');
  }
  if (pss < 0) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  out.pid = pid;
  std::getline(comm, out.name);
  out.pss_mb = pss / 1024.0;
  out.uss_mb = private_kb / 1024.0;
  return true;
}

struct TreeMemory {
  std::vector<ProcessMemory> processes;
  double pss_mb = 0, uss_mb = 0;
};

inline TreeMemory tree_memory(pid_t root) {
  TreeMemory tree;
  for (pid_t pid : process_tree(root)) {
    ProcessMemory m;
    if (!read_memory(pid, m)) continue;
    tree.processes.push_back(m);
    tree.pss_mb += m.pss_mb;
    tree.uss_mb += m.uss_mb;
  }
  return tree;
}

// What a process of the tree is to a reader: the program itself, or WebKit's processes by the
// names the kernel keeps (15 characters).
inline std::string process_role(const ProcessMemory& m, pid_t root) {
  if (m.pid == root) return "UI " + m.name;
  if (m.name.rfind("WebKitWebProces", 0) == 0) return "web";
  if (m.name.rfind("WebKitNetworkPr", 0) == 0) return "network";
  return m.name;
}

inline bool sandbox_helper(const ProcessMemory& m) { return m.name == "bwrap" || m.name == "xdg-dbus-proxy"; }

// "UI kelvo 40.1 (USS 20.3), web 80.2 (USS 50.0), …, sandbox helpers 1.2 (USS 0.6)": the
// sandbox's launchers and bus proxies, which hold little each, in one sum.
inline std::string describe(const TreeMemory& tree, pid_t root) {
  std::string text;
  auto add = [&](const std::string& role, double pss, double uss) {
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %.1f (USS %.1f)", text.empty() ? "" : ", ", role.c_str(), pss, uss);
    text += part;
  };
  ProcessMemory helpers;
  int helper_count = 0;
  for (const auto& m : tree.processes) {
    if (sandbox_helper(m)) {
      helpers.pss_mb += m.pss_mb;
      helpers.uss_mb += m.uss_mb;
      ++helper_count;
    } else {
      add(process_role(m, root), m.pss_mb, m.uss_mb);
    }
  }
  if (helper_count) add(std::to_string(helper_count) + " sandbox helpers", helpers.pss_mb, helpers.uss_mb);
  return text;
}

}  // namespace testprog
