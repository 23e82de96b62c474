// Removal of an id's files, posters, and the info file's writer and reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/capture/capture.h"
#include "src/recording/recording_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
const std::string id = "20250314-093005-042";

class RecordingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvo-info-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name, const std::string& content = "x") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(RecordingFolder, RemovalWithFilesMissing) {
  touch(id + ".mp4");
  touch(id + ".json");
  touch("20250314-093005-043.mp4");
  touch(id + ".notes");
  remove_recording_files(dir(), id);
  EXPECT_FALSE(fs::exists(dir_ / (id + ".mp4")));
  EXPECT_FALSE(fs::exists(dir_ / (id + ".json")));
  EXPECT_TRUE(fs::exists(dir_ / "20250314-093005-043.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / (id + ".notes")));
  for (auto s : {".mp4", ".master.mp4", ".events.json", ".edit.json", ".png", ".json"}) touch(id + s);
  remove_recording_files(dir(), id);
  for (auto s : {".mp4", ".master.mp4", ".events.json", ".edit.json", ".png", ".json"})
    EXPECT_FALSE(fs::exists(dir_ / (id + s))) << s;
}

fw::RgbaImage poster_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  fw::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = decode_png(bytes);
  EXPECT_TRUE(img) << img.error();
  return img ? *img : fw::RgbaImage{};
}

TEST_F(RecordingFolder, Posters) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  for (auto c : {Case{1920, 1080, 480, 270}, Case{480, 300, 480, 300}, Case{4000, 5, 480, 1}}) {
    // BGRA with blue 10, green 20, red 30 and a fourth byte 0 that must not show.
    std::vector<std::uint8_t> frame(std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = 10;
      frame[i + 1] = 20;
      frame[i + 2] = 30;
      frame[i + 3] = 0;
    }
    auto path = dir_ / (id + ".png");
    auto r = write_poster(path.string(), frame.data(), c.w, c.h);
    ASSERT_TRUE(r) << r.error();
    auto img = poster_of(path);
    EXPECT_EQ(img.width, c.pw) << c.w;
    EXPECT_EQ(img.height, c.ph) << c.w;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      ASSERT_EQ(img.pixels[i], 30);  // red
      ASSERT_EQ(img.pixels[i + 1], 20);
      ASSERT_EQ(img.pixels[i + 2], 10);
      ASSERT_EQ(img.pixels[i + 3], 255);  // opaque
    }
  }
  std::vector<std::uint8_t> small(16 * 16 * 4);
  auto failed = write_poster((dir_ / "no-such-folder" / "p.png").string(), small.data(), 16, 16);
  EXPECT_FALSE(failed);
}

TEST_F(RecordingFolder, InfoFileByteForByte) {
  touch(id + ".mp4", std::string(1234, 'v'));
  auto info = write_recording_info(dir(), id, 1920, 1080, 12, 345600000, true);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->duration_ms, 12345u);
  EXPECT_EQ(info->bytes, 1234u);
  const std::string expected = "{\"id\":\"" + id + "\",\"path\":\"" + dir() + "/" + id + ".mp4\",\"posterPath\":\"" +
                               dir() + "/" + id + ".png\",\"width\":1920,\"height\":1080,\"durationMs\":12345," +
                               "\"bytes\":1234,\"editable\":true}";
  EXPECT_EQ(slurp(id + ".json"), expected);
  EXPECT_EQ(serialize_recording_info(*info), expected);
}

TEST(InfoSerialize, Escaping) {
  RecordingInfo info;
  info.id = "a\"b\\c\b\f\n\r\t\x01\x1f é";
  info.path = std::string("bad\xff");
  EXPECT_EQ(serialize_recording_info(info),
            "{\"id\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f é\",\"path\":\"bad\xEF\xBF\xBD\",\"posterPath\":\"\","
            "\"width\":0,\"height\":0,\"durationMs\":0,\"bytes\":0,\"editable\":false}");
}

TEST_F(RecordingFolder, NoJsonWithoutTheMp4) {
  auto info = write_recording_info(dir(), id, 10, 10, 1, 0, false);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / (id + ".json")));
}

TEST_F(RecordingFolder, EditableIsRecomputed) {
  touch(id + ".mp4");
  ASSERT_TRUE(write_recording_info(dir(), id, 10, 10, 1, 0, true));
  touch(id + ".master.mp4");
  touch(id + ".events.json");
  auto both = read_recording_info(dir(), id);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->editable);
  fs::remove(dir_ / (id + ".master.mp4"));
  auto no_master = read_recording_info(dir(), id);
  ASSERT_TRUE(no_master);
  EXPECT_FALSE(no_master->editable);
  // A stored false with both files present reads true.
  touch(id + ".master.mp4");
  ASSERT_TRUE(write_recording_info(dir(), id, 10, 10, 1, 0, false));
  EXPECT_TRUE(read_recording_info(dir(), id)->editable);
  // A folder named like the events file does not count.
  fs::remove(dir_ / (id + ".events.json"));
  fs::create_directory(dir_ / (id + ".events.json"));
  EXPECT_FALSE(read_recording_info(dir(), id)->editable);
}

TEST_F(RecordingFolder, ReaderReturnsStoredFieldsUnchanged) {
  touch(id + ".json",
        "{\"id\":\"other\",\"path\":\"/moved/x.mp4\",\"posterPath\":\"/moved/x.png\",\"width\":4,\"height\":2,"
        "\"durationMs\":18446744073709551615,\"bytes\":0,\"note\":{\"a\":[1,2]}}");
  auto info = read_recording_info(dir(), id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, "other");
  EXPECT_EQ(info->path, "/moved/x.mp4");
  EXPECT_EQ(info->width, 4u);
  EXPECT_EQ(info->duration_ms, 18446744073709551615ull);
  EXPECT_FALSE(info->editable);
  auto missing = read_recording_info(dir(), "20250314-093005-049");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

const std::string good =
    "{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3,\"bytes\":4,"
    "\"editable\":true}";

TEST(InfoReader, Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {good, ""},
      {"  " + good + " \n", ""},
      {"{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3,\"bytes\":4}", ""},
      {"[\"i\",\"p\",\"q\",1,2,3,4]", ""},
      {"[\"i\",\"p\",\"q\",1,2,3,4,false]", ""},
      {"[\"i\",\"p\",\"q\",1,2,3]", "invalid length 6, expected struct RecordingInfo with 8 elements at line 1 column 19"},
      {"[]", "invalid length 0, expected struct RecordingInfo with 8 elements at line 1 column 2"},
      {"[\"i\",\"p\",\"q\",1,2,3,4,false,1]", "trailing characters at line 1 column 28"},
      {"{\"width\":1,\"width\":2}", "duplicate field `width` at line 1 column 18"},
      {"{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3}",
       "missing field `bytes` at line 1 column 74"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":\"i\",\"width\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"{\"id\":\"i\",\"width\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"id\":\"i\",\"width\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {"{\"id\":\"i\",\"width\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 21"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"id\":7}", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {"{\"editable\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"{\"bytes\":18446744073709551616}",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 29"},
      {"{\"width\":[1]}", "invalid type: sequence, expected u32 at line 1 column 10"},
      {"42", "invalid type: integer `42`, expected struct RecordingInfo at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct RecordingInfo at line 1 column 3"},
      {"null", "invalid type: null, expected struct RecordingInfo at line 1 column 4"},
      {good + " x", "trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {"\n" + good + "\n}", "trailing characters at line 3 column 1"},
      {"{\"id\":\"i\",\n\"width\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 2 column 11"},
      {"", "at line 1 column 0"},
      {"{\"id\":", "at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse_recording_info(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // Texts the JSON library words itself are checked by their end or a part.
    if (c.error.starts_with("at line"))
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto arr = parse_recording_info("[\"i\",\"p\",\"q\",1,2,3,4]");
  EXPECT_EQ(arr->poster_path, "q");
  EXPECT_EQ(arr->bytes, 4u);
  auto obj = parse_recording_info(good);
  EXPECT_EQ(obj->height, 2u);
  EXPECT_TRUE(obj->editable);
}

TEST(InfoReader, BadIdTouchesNoFile) {
  for (std::string bad : {"..\\x", "", "../20250314-093005-042", "20250314-093005-042.mp4"})
    EXPECT_EQ(validate_recording_id(bad).error(), "bad recording id") << bad;
}

}  // namespace
}  // namespace kelvo
