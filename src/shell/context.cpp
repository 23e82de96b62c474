// Builds the application context from the configuration and page files embedded by the build.
#include "src/shell/context.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

fw::AssetTable kelvo_ui_assets();
std::string_view kelvo_config_file(std::string_view name);

namespace kelvo {

using fw::Json;

fw::Result<fw::Capabilities> resolve_capabilities(std::string_view capability_json, std::string_view permissions_json) {
  Json capability = Json::parse(capability_json, nullptr, false);
  Json table = Json::parse(permissions_json, nullptr, false);
  if (capability.is_discarded() || table.is_discarded() || !table.contains("permissions"))
    return fw::fail("the capability files are not valid JSON");
  const Json& permissions = table["permissions"];
  fw::Capabilities out;
  out.identifier = capability.value("identifier", "");
  out.windows = capability.value("windows", std::vector<std::string>{});
  std::set<std::string> seen;
  std::function<fw::Result<void>(const std::string&, int)> expand = [&](const std::string& id, int depth) -> fw::Result<void> {
    if (depth > 8) return fw::fail("permission sets nest too deeply at " + id);
    auto it = permissions.find(id);
    if (it == permissions.end()) return fw::fail("unknown permission " + id);
    if (it->is_array()) {
      for (const auto& member : *it)
        if (auto ok = expand(member.get<std::string>(), depth + 1); !ok) return ok;
    } else {
      std::string command = (*it)["command"].get<std::string>();
      if (seen.insert(command).second) out.commands.push_back(command);
    }
    return {};
  };
  for (const auto& id : capability.value("permissions", std::vector<std::string>{}))
    if (auto ok = expand(id, 0); !ok) return fw::fail(ok.error());
  return out;
}

fw::RgbaImage default_window_icon() {
  constexpr int n = 32;
  fw::RgbaImage icon{n, n, fw::Bytes(n * n * 4, 0)};
  auto put = [&](int x, int y, int r, int g, int b, int a) {
    auto* p = &icon.pixels[(static_cast<std::size_t>(y) * n + x) * 4];
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
    p[3] = static_cast<std::uint8_t>(a);
  };
  const double radius = 7.0;
  for (int y = 0; y < n; ++y) {
    double t = y / double(n - 1);
    int r = static_cast<int>(std::lround(0x2E + (0x14 - 0x2E) * t));
    int g = static_cast<int>(std::lround(0x2E + (0x14 - 0x2E) * t));
    int b = static_cast<int>(std::lround(0x33 + (0x17 - 0x33) * t));
    for (int x = 0; x < n; ++x) {
      // Distance outside the rounded square decides the corner's coverage.
      double cx = std::clamp(x + 0.5, radius, n - radius), cy = std::clamp(y + 0.5, radius, n - radius);
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius;
      double cover = std::clamp(0.5 - d, 0.0, 1.0);
      if (cover > 0) put(x, y, r, g, b, static_cast<int>(std::lround(255 * cover)));
    }
  }
  // Corner brackets: 2 px thick, 6 px long, inset 6 px.
  const int lo = 6, hi = n - 7, len = 6;
  for (int i = 0; i < len; ++i)
    for (int w = 0; w < 2; ++w) {
      for (int cx : {lo, hi})
        for (int cy : {lo, hi}) {
          int sx = cx == lo ? 1 : -1, sy = cy == lo ? 1 : -1;
          put(cx + sx * i, cy + sy * w, 255, 255, 255, 255);
          put(cx + sx * w, cy + sy * i, 255, 255, 255, 255);
        }
    }
  for (int y = 12; y < 20; ++y)
    for (int x = 12; x < 20; ++x) put(x, y, 0x00, 0x7A, 0xFF, 255);
  return icon;
}

fw::Context build_app_context() {
  fw::Context context;
  Json conf = Json::parse(kelvo_config_file("kelvo.conf.json"));
  auto& config = context.config;
  config.product_name = conf["productName"].get<std::string>();
  config.version = conf["version"].get<std::string>();
  config.identifier = conf["identifier"].get<std::string>();
  config.description = conf["package"]["description"].get<std::string>();
  config.asset_scope = conf["app"]["security"]["assetProtocol"]["scope"].get<std::vector<std::string>>();
  const Json& updater = conf["plugins"]["updater"];
  config.updater.endpoints = updater["endpoints"].get<std::vector<std::string>>();
  config.updater.pubkey = updater["pubkey"].get<std::string>();
  config.updater.require_signed_version = updater["requireSignedVersion"].get<bool>();
  config.updater.install_mode = updater["windows"]["installMode"].get<std::string>();
  if (updater.contains("allowDowngrades")) config.updater.allow_downgrades = updater["allowDowngrades"].get<bool>();
  auto capabilities = resolve_capabilities(kelvo_config_file("default.json"), kelvo_config_file("permissions.json"));
  if (!capabilities) throw std::runtime_error(capabilities.error());
  context.capabilities = std::move(*capabilities);
  context.assets = kelvo_ui_assets();
  context.default_icon = default_window_icon();
  return context;
}

}  // namespace kelvo
