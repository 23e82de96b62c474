// Setup's Print Screen step against the per-user value store.
#include "src/app/lib.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::Value;
using platform::registry::ValueType;

namespace {

class PrintScreenStep : public ::testing::Test {
 protected:
  Key key() { return *Key::open_current_user("Control Panel\\Keyboard", file); }
  testprog::TempFolder folder{"kelvo-reg"};
  fs::path dir = folder.path();
  std::string file = (dir / "kelvo/registry.json").string();
};

TEST_F(PrintScreenStep, RewritesAnythingButA32BitZero) {
  const std::string disabled = "kelvo: disabled PrintScreen -> Snipping Tool";
  struct Case {
    const char* what;
    std::optional<Value> stored;
    bool rewritten;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"dword 0", Value{ValueType::dword, {0, 0, 0, 0}}, false},
      {"big-endian 0", Value{ValueType::dword_big_endian, {0, 0, 0, 0}}, false},
      {"dword 1", Value{ValueType::dword, {1, 0, 0, 0}}, true},
      {"big-endian 1", Value{ValueType::dword_big_endian, {0, 0, 0, 1}}, true},
      {"text 0", Value{ValueType::string, {'0', 0}}, true},
      {"qword 0", Value{ValueType::qword, {0, 0, 0, 0, 0, 0, 0, 0}}, true},
      {"short dword", Value{ValueType::dword, {0, 0}}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "kelvo");
    if (c.stored) {
      ASSERT_TRUE(key().set("PrintScreenKeyForSnippingEnabled", *c.stored));
    }
    auto printed = kelvo::disable_print_screen_snipping(file);
    EXPECT_EQ(printed.has_value(), c.rewritten) << c.what;
    if (c.rewritten) {
      EXPECT_EQ(*printed, disabled) << c.what;
    }
    auto now = key().query("PrintScreenKeyForSnippingEnabled");
    ASSERT_TRUE(now && *now) << c.what;
    if (c.rewritten) {
      EXPECT_EQ((*now)->type, ValueType::dword) << c.what;
      EXPECT_EQ((*now)->data, (fw::Bytes{0, 0, 0, 0})) << c.what;
    }
    // A second start finds the zero and says nothing.
    EXPECT_FALSE(kelvo::disable_print_screen_snipping(file)) << c.what;
  }
}

// A value store linked elsewhere gets the value in the link's target; the link stays.
TEST_F(PrintScreenStep, AStoreBehindASymlinkIsWrittenThrough) {
  fs::create_directories(dir / "kelvo");
  fs::create_directories(dir / "dotfiles");
  std::ofstream(dir / "dotfiles/registry.json") << "{}";
  fs::create_symlink("../dotfiles/registry.json", file);
  ASSERT_TRUE(kelvo::disable_print_screen_snipping(file));
  EXPECT_TRUE(fs::is_symlink(file));
  auto in_target = Key::open_current_user("Control Panel\\Keyboard", (dir / "dotfiles/registry.json").string());
  ASSERT_TRUE(in_target) << in_target.error();
  auto value = in_target->query("PrintScreenKeyForSnippingEnabled");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->data, (fw::Bytes{0, 0, 0, 0}));
  EXPECT_FALSE(kelvo::disable_print_screen_snipping(file));
}

TEST_F(PrintScreenStep, AnUnusableStoreIsReportedAndStartGoesOn) {
  fs::create_directories(dir / "kelvo");
  std::ofstream(file) << "[broken";
  auto printed = kelvo::disable_print_screen_snipping(file);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->rfind("kelvo: could not update PrintScreen registry value: ", 0), 0u) << *printed;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store that is not an object of keys holding objects is reported, never thrown over, and left
// exactly as it was; a damaged value inside a sound key is only a value to rewrite.
TEST_F(PrintScreenStep, DamagedStoresAreReportedAndLeftAsTheyAre) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* what;
    std::string text;
    bool rewritten;
  } cases[] = {
      {"empty", "", false},
      {"truncated", R"({"Control Panel\\Keyboard": {"PrintScreenKeyForSnippingEnabled": {"type": "REG_DW)", false},
      {"invalid UTF-8", "{\"Control Panel\\\\Keyboard\": {\"\xFF\": 1}}", false},
      {"a list for the store", "[1, 2]", false},
      {"a text for the key", R"({"Control Panel\\Keyboard": "on"})", false},
      {"a list for the key", R"({"Control Panel\\Keyboard": [1, 2]})", false},
      {"null for the key", R"({"Control Panel\\Keyboard": null})", false},
      {"a list for another key", R"({"Other": [1], "Control Panel\\Keyboard": {}})", false},
      {"100,000-deep member", R"({"Control Panel\\Keyboard": {"x": )" + deep + "}}", false},
      {"2 MB", R"({"Control Panel\\Keyboard": {"x": ")" + std::string(2 << 20, 'a') + "\"}}", false},
      {"a number for the value", R"({"Control Panel\\Keyboard": {"PrintScreenKeyForSnippingEnabled": 5}})", true},
      {"data that is not hex",
       R"({"Control Panel\\Keyboard": {"PrintScreenKeyForSnippingEnabled": {"type": "REG_DWORD", "data": "zz"}}})", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "kelvo");
    fs::create_directories(dir / "kelvo");
    std::ofstream(file, std::ios::binary) << c.text;
    auto printed = kelvo::disable_print_screen_snipping(file);
    ASSERT_TRUE(printed) << c.what;
    if (c.rewritten) {
      EXPECT_EQ(*printed, "kelvo: disabled PrintScreen -> Snipping Tool") << c.what;
      auto now = key().query("PrintScreenKeyForSnippingEnabled");
      ASSERT_TRUE(now && *now) << c.what;
      EXPECT_EQ((*now)->data, (fw::Bytes{0, 0, 0, 0})) << c.what;
    } else {
      EXPECT_EQ(printed->rfind("kelvo: could not update PrintScreen registry value: ", 0), 0u) << c.what << ": " << *printed;
      EXPECT_EQ(slurp(file), c.text) << c.what;
    }
    EXPECT_FALSE(fs::exists(file + ".tmp")) << c.what;
  }
  // A folder where the store should be.
  fs::remove_all(dir / "kelvo");
  fs::create_directories(file);
  auto printed = kelvo::disable_print_screen_snipping(file);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->rfind("kelvo: could not update PrintScreen registry value: ", 0), 0u) << *printed;
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
