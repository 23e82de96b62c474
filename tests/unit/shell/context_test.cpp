// The application context the build embeds: page files, capability list, update key, icon.
#include "src/shell/context.h"

#include <regex>

#include <gtest/gtest.h>

#include "framework/minisign.h"
#include "tests/support/files.h"

fw::AssetTable kelvo_ui_assets();

namespace {

std::string text_of(const fw::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AppContext, AssetTableUnpacksThePageAndWhatItNames) {
  fw::AssetTable table = kelvo_ui_assets();
  auto index = table.unpack("/index.html");
  ASSERT_TRUE(index);
  std::string html = text_of(*index);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"re(src="(/assets/index-[A-Za-z0-9_-]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"re(href="(/assets/index-[A-Za-z0-9_-]+\.css)")re")));
  auto js = table.unpack(script[1].str());
  auto css = table.unpack(style[1].str());
  ASSERT_TRUE(js);
  ASSERT_TRUE(css);
  EXPECT_GT(js->size(), 1000u);
  EXPECT_NE(text_of(*css).find("--accent"), std::string::npos);
  EXPECT_EQ(table.find(script[1].str())->mime, "text/javascript");
  // Stored compressed, unpacked to the original length.
  EXPECT_LT(table.find(script[1].str())->size, js->size());

  EXPECT_FALSE(table.unpack("/nope.html"));
  EXPECT_FALSE(table.unpack("index.html"));
  EXPECT_EQ(table.files().size(), 3u);
}

TEST(AppContext, ConfigurationAndCapabilities) {
  fw::Context context = kelvo::build_app_context();
  EXPECT_EQ(context.config.product_name, "kelvo");
  EXPECT_EQ(context.config.version, "0.4.0");
  EXPECT_TRUE(std::regex_match(context.config.identifier, std::regex(R"([a-z]+\.[a-z]+\.kelvo)")));
  EXPECT_EQ(context.config.asset_scope, std::vector<std::string>{"$LOCALDATA/kelvo/**"});
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(std::regex_match(context.config.updater.endpoints[0], std::regex(R"(https://.+/update/latest\.json)")));
  EXPECT_EQ(context.config.updater.pubkey.size(), 152u);

  const auto& caps = context.capabilities;
  EXPECT_EQ(caps.commands.size(), 97u);
  for (const char* allowed : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                              "plugin:window|close", "plugin:window|destroy", "plugin:window|set_focus",
                              "plugin:window|start_dragging", "plugin:menu|set_as_windows_menu_for_nsapp"})
    EXPECT_TRUE(caps.allows("editor-20260101-000000-000", allowed)) << allowed;
  for (const char* refused : {"plugin:updater|check", "plugin:dialog|open", "plugin:window|set_size",
                              "plugin:global-shortcut|register", "settings_get"})
    EXPECT_FALSE(caps.allows("settings", refused)) << refused;
}

TEST(AppContext, ResolvingRefusesUnknownPermissions) {
  auto bad = kelvo::resolve_capabilities(R"({"windows":["*"],"permissions":["core:nope"]})", R"({"permissions":{}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("core:nope"), std::string::npos);
}

TEST(AppContext, ShippedKeyParses) {
  namespace ms = fw::minisign;
  const std::string pubkey = kelvo::build_app_context().config.updater.pubkey;
  auto key = ms::parse_public_key(pubkey);
  ASSERT_TRUE(key) << key.error();
  // Its own comment names the id the releases are signed with.
  const std::string decoded = testprog::unbase64(pubkey);
  const std::string comment = decoded.substr(0, decoded.find('\n'));
  EXPECT_EQ("untrusted comment: minisign public key " + ms::key_id_hex(key->key_id), comment);
}

TEST(AppContext, DefaultIconIsASelectionPicture) {
  fw::RgbaImage icon = kelvo::default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.pixels[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);  // transparent corner
  EXPECT_EQ(px(16, 16)[0], 0x00);
  EXPECT_EQ(px(16, 16)[1], 0x7A);
  EXPECT_EQ(px(16, 16)[2], 0xFF);
  EXPECT_EQ(px(6, 6)[0], 255);  // a bracket
  // Darker at the bottom than at the top.
  EXPECT_GT(px(16, 2)[0], px(16, 29)[0]);
}

}  // namespace
