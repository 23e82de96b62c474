// Semantic versions (2.0.0): strict reading and precedence order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // after "+"; no part of the order
  std::string text;                // as read

  // Same version in every part, build metadata included.
  bool operator==(const Version& other) const {
    return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre &&
           build == other.build;
  }
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading zeros in numbers, no empty identifiers, nothing
// around it. None for anything else.
std::optional<Version> parse(std::string_view text);

// Precedence: negative, zero or positive. A pre-release sorts before its release; build metadata
// is ignored.
int compare(const Version& a, const Version& b);

// Whether a published version is offered: newer than the running one, or with downgrades allowed
// any other version.
bool offered(const Version& published, const Version& running, bool allow_downgrades);

}  // namespace fw::semver
