// The "REPORT <name> <json>" lines a probe program prints for its test page's reports.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testprog {

// Every report of `name` in the output so far, in order; a value that is no JSON is discarded JSON.
inline std::vector<nlohmann::json> reports(const std::string& out, const std::string& name) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(out);
  std::string line;
  const std::string prefix = "REPORT " + name + " ";
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) found.push_back(nlohmann::json::parse(line.substr(prefix.size()), nullptr, false));
  return found;
}

}  // namespace testprog
