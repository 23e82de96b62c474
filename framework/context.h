// The application context: the fixed description of the program that the framework starts with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"

namespace fw {

// One file of the embedded page, as the build stored it.
struct EmbeddedAsset {
  std::string_view path;        // "/index.html"
  std::string_view mime;        // "text/html"
  const std::uint8_t* data;     // Brotli-compressed bytes
  std::size_t size;
  std::size_t unpacked_size;
};

// Lookup of embedded files by path; the build generates one for the page.
class AssetTable {
 public:
  explicit AssetTable(std::vector<EmbeddedAsset> files = {}) : files_(std::move(files)) {}
  const EmbeddedAsset* find(std::string_view path) const;
  // The unpacked bytes of a file, or nothing for an unknown path.
  std::optional<Bytes> unpack(std::string_view path) const;
  const std::vector<EmbeddedAsset>& files() const { return files_; }

 private:
  std::vector<EmbeddedAsset> files_;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string install_mode = "passive";
  bool allow_downgrades = false;
  // Set by code only (test builds), never by the configuration: a CA bundle trusted instead of
  // the system's, and the cap on the installer held in memory.
  std::string ca_file;
  std::uint64_t max_download_bytes = std::uint64_t{256} << 20;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<std::string> asset_scope;  // patterns such as "$LOCALDATA/kelvo/**"
  UpdaterConfig updater;
};

// The framework commands a page may call, resolved from the capability set.
struct Capabilities {
  std::string identifier;
  std::vector<std::string> windows;   // window label patterns, "*" for all
  std::vector<std::string> commands;  // "plugin:window|close", ...
  bool allows(std::string_view label, std::string_view command) const;
};

struct Context {
  AppConfig config;
  Capabilities capabilities;
  AssetTable assets;
  RgbaImage default_icon;
};

// Glob match of the patterns used in scopes and window lists: "*" within one path part, "**" across.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace fw
