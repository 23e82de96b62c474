// A small typed per-user value store in one JSON file under the XDG config home, shaped like the
// registry the shell's setup logic was written for: keys that hold named, typed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"

namespace platform::registry {

enum class ValueType { string, binary, dword, dword_big_endian, qword, other };

struct Value {
  ValueType type = ValueType::binary;
  fw::Bytes data;
};

// An open key of the per-user store. Keys are opened, never created: only keys that exist
// (written before, or present on every desktop like "Control Panel\Keyboard") can be opened.
class Key {
 public:
  // The store file: $XDG_CONFIG_HOME/kelvo/registry.json unless a path is given (tests).
  static fw::Result<Key> open_current_user(const std::string& path, std::optional<std::string> file = std::nullopt);

  // The value, or nothing when it is missing; an error when the store cannot be read.
  fw::Result<std::optional<Value>> query(const std::string& name) const;
  fw::Result<void> set(const std::string& name, const Value& value) const;
  fw::Result<void> set_dword(const std::string& name, std::uint32_t value) const;

  const std::string& file() const { return file_; }

 private:
  Key(std::string file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  std::string file_;
  std::string path_;
};

std::string default_store_file();

}  // namespace platform::registry
