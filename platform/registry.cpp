#include "platform/registry.h"

#include "framework/file_links.h"
#include "framework/json_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform::registry {

namespace {

namespace fs = std::filesystem;
using fw::Json;

// Keys every desktop session has, so opening them succeeds on a fresh profile.
const char* const built_in_keys[] = {"Control Panel\\Keyboard"};


const char* type_name(ValueType t) {
  switch (t) {
    case ValueType::string: return "REG_SZ";
    case ValueType::binary: return "REG_BINARY";
    case ValueType::dword: return "REG_DWORD";
    case ValueType::dword_big_endian: return "REG_DWORD_BIG_ENDIAN";
    case ValueType::qword: return "REG_QWORD";
    case ValueType::other: return "REG_NONE";
  }
  return "REG_NONE";
}

ValueType type_from(const std::string& name) {
  for (ValueType t : {ValueType::string, ValueType::binary, ValueType::dword, ValueType::dword_big_endian, ValueType::qword})
    if (name == type_name(t)) return t;
  return ValueType::other;
}

std::string hex(const fw::Bytes& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<fw::Bytes> unhex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  fw::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Far above a store of a few keys; a larger file is someone else's or damaged.
constexpr std::streamsize store_size_limit = 1 << 20;
// A store is keys holding values holding type and data: three levels.
constexpr std::size_t store_depth_limit = 8;

// The whole store; a missing file is an empty store. Anything but an object of keys that are
// objects is damaged: the store is then neither read nor rewritten.
fw::Result<Json> read_store(const std::string& file) {
  // O_NONBLOCK, then the type: a FIFO in the store's place would hold the open for good.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Json::object();
    return fw::fail(fw::os_error_text(errno));
  }
  const std::string damaged = "the value store " + file + " is damaged";
  struct stat about {};
  if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    ::close(fd);
    return fw::fail("the value store " + file + " is not a regular file");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(store_size_limit)) {
      ::close(fd);
      if (n == 0) break;
      return fw::fail(damaged);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto store = fw::parse_json_limited(text, store_depth_limit);
  if (!store || !store->is_object()) return fw::fail(damaged);
  for (const auto& [path, key] : store->items())
    if (!key.is_object()) return fw::fail(damaged);
  return std::move(*store);
}

fw::Result<void> write_store(const std::string& link, const Json& store) {
  const std::string file = fw::link_target(link).string();
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec) return fw::fail(fw::os_error_text(ec.value()));
  std::string tmp = file + ".tmp";
  ::unlink(tmp.c_str());  // whatever stands there, a FIFO included, is replaced rather than opened
  const auto failed = [&tmp](int code) {
    ::unlink(tmp.c_str());
    return fw::fail(fw::os_error_text(code));
  };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failed(errno);
    out << store.dump(2) << "\n";
    out.flush();
    if (!out) return failed(errno ? errno : EIO);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

std::string default_store_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = config && *config ? config : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config";
  return base + "/kelvo/registry.json";
}

fw::Result<Key> Key::open_current_user(const std::string& path, std::optional<std::string> file) {
  std::string store_file = file ? *file : default_store_file();
  auto store = read_store(store_file);
  if (!store) return fw::fail(store.error());
  bool exists = store->contains(path);
  for (const char* key : built_in_keys)
    if (path == key) exists = true;
  if (!exists) return fw::fail(fw::os_error_text(ENOENT));
  return Key(store_file, path);
}

fw::Result<std::optional<Value>> Key::query(const std::string& name) const {
  auto store = read_store(file_);
  if (!store) return fw::fail(store.error());
  auto key = store->find(path_);
  if (key == store->end() || !key->is_object() || !key->contains(name)) return std::optional<Value>{};
  const Json& entry = (*key)[name];
  if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string() || !entry.contains("data") ||
      !entry["data"].is_string())
    return fw::fail("the value " + name + " is damaged");
  auto data = unhex(entry["data"].get<std::string>());
  if (!data) return fw::fail("the value " + name + " is damaged");
  return std::optional<Value>{Value{type_from(entry["type"].get<std::string>()), std::move(*data)}};
}

fw::Result<void> Key::set(const std::string& name, const Value& value) const {
  auto store = read_store(file_);
  if (!store) return fw::fail(store.error());
  (*store)[path_][name] = {{"type", type_name(value.type)}, {"data", hex(value.data)}};
  return write_store(file_, *store);
}

fw::Result<void> Key::set_dword(const std::string& name, std::uint32_t value) const {
  Value v{ValueType::dword, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
  return set(name, v);
}

}  // namespace platform::registry
