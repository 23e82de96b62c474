// The per-user value store: which keys open, values read back as they were written, and stores
// or values that cannot be read.
#include "platform/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::Value;
using platform::registry::ValueType;

const std::string keyboard = "Control Panel\\Keyboard";

class ValueStore : public ::testing::Test {
 protected:
  void store(const std::string& text) {
    fs::create_directories(dir / "kelvo");
    std::ofstream(file, std::ios::binary) << text;
  }
  testprog::TempFolder folder{"kelvo-reg"};
  fs::path dir = folder.path();
  std::string file = (dir / "kelvo/registry.json").string();
};

TEST_F(ValueStore, KeysAreOpenedNeverCreated) {
  auto missing = Key::open_current_user("Control Panel\\Nowhere", file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ValueStore, ValuesReadBackWithTheirTypeAndBytes) {
  auto key = Key::open_current_user(keyboard, file);
  ASSERT_TRUE(key) << key.error();
  const Value values[] = {
      {ValueType::string, {'o', 'n', 0}},
      {ValueType::binary, {}},
      {ValueType::binary, {0x00, 0xff, 0x10}},
      {ValueType::dword, {1, 2, 3, 4}},
      {ValueType::dword_big_endian, {0, 0, 0, 1}},
      {ValueType::qword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {ValueType::other, {9}},
  };
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string name = "v" + std::to_string(i);
    ASSERT_TRUE(key->set(name, values[i])) << name;
  }
  // Each value is still there after the later writes.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string name = "v" + std::to_string(i);
    auto read = key->query(name);
    ASSERT_TRUE(read && *read) << name;
    EXPECT_EQ((*read)->type, values[i].type) << name;
    EXPECT_EQ((*read)->data, values[i].data) << name;
  }
  ASSERT_TRUE(key->set_dword("d", 0x11223344));
  auto dword = key->query("d");
  ASSERT_TRUE(dword && *dword);
  EXPECT_EQ((*dword)->type, ValueType::dword);
  EXPECT_EQ((*dword)->data, (fw::Bytes{0x44, 0x33, 0x22, 0x11}));
  auto absent = key->query("never written");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);
}

TEST_F(ValueStore, AKeyInTheFileOpensAndAWriteKeepsTheOtherKeys) {
  store(R"({"Software\\Other": {"x": {"type": "REG_SZ", "data": "6869"}}})");
  auto other = Key::open_current_user("Software\\Other", file);
  ASSERT_TRUE(other) << other.error();
  auto key = Key::open_current_user(keyboard, file);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(key->set_dword("d", 0));
  auto x = other->query("x");
  ASSERT_TRUE(x && *x);
  EXPECT_EQ((*x)->type, ValueType::string);
  EXPECT_EQ((*x)->data, (fw::Bytes{'h', 'i'}));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(ValueStore, DamagedValuesAndStoresAreErrors) {
  store(R"({"Control Panel\\Keyboard": {"odd": {"type": "REG_SZ", "data": "abc"}, "hexless": {"type": "REG_SZ", "data": "zz"},)"
        R"( "untyped": {"data": "00"}, "bare": 5}})");
  auto key = Key::open_current_user(keyboard, file);
  ASSERT_TRUE(key) << key.error();
  for (const char* name : {"odd", "hexless", "untyped", "bare"}) {
    auto read = key->query(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), std::string("the value ") + name + " is damaged");
  }

  store(R"({"Control Panel\\Keyboard": []})");
  auto damaged = Key::open_current_user(keyboard, file);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "the value store " + file + " is damaged");
  // Once open, a store damaged since is refused on each read and not rewritten.
  store("{}");
  auto opened = Key::open_current_user(keyboard, file);
  ASSERT_TRUE(opened) << opened.error();
  store("[");
  EXPECT_EQ(opened->query("x").error(), "the value store " + file + " is damaged");
  EXPECT_EQ(opened->set_dword("x", 0).error(), "the value store " + file + " is damaged");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[");
}

// A FIFO would hold the open for good: it is refused at once.
TEST_F(ValueStore, AStoreThatIsNoRegularFileIsRefusedWithoutWaiting) {
  fs::create_directories(dir / "kelvo");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto refused = Key::open_current_user(keyboard, file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the value store " + file + " is not a regular file");
}

}  // namespace
