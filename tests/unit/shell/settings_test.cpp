// The settings record: its file and page forms, the reading rules for the file and for the
// page's value, and the settings file's load and atomic save.
#include "src/shell/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/args.h"

namespace fs = std::filesystem;
using fw::Json;
using kelvo::Settings;

namespace {

const char* const default_file =
    "{\n"
    "  \"hotkeys\": {\n"
    "    \"copy\": \"PrintScreen\",\n"
    "    \"edit\": \"Shift+PrintScreen\",\n"
    "    \"record\": \"Ctrl+PrintScreen\"\n"
    "  },\n"
    "  \"palette\": [\n"
    "    \"#FF3B30\",\n"
    "    \"#FF9500\",\n"
    "    \"#FFCC00\",\n"
    "    \"#34C759\",\n"
    "    \"#007AFF\",\n"
    "    \"#AF52DE\",\n"
    "    \"#1C1C1E\",\n"
    "    \"#FFFFFF\"\n"
    "  ],\n"
    "  \"defaultColorIndex\": 0,\n"
    "  \"defaultWidth\": 3,\n"
    "  \"returnToSelect\": false,\n"
    "  \"retention\": {\n"
    "    \"days\": 7,\n"
    "    \"maxEntries\": 200\n"
    "  },\n"
    "  \"autostart\": true,\n"
    "  \"checkForUpdates\": true,\n"
    "  \"theme\": \"system\",\n"
    "  \"recordKeystrokes\": true,\n"
    "  \"imageExport\": {\n"
    "    \"format\": \"auto\",\n"
    "    \"maxBytes\": 3000000,\n"
    "    \"quality\": 85,\n"
    "    \"maxDimension\": 0\n"
    "  }\n"
    "}";

const char* const default_page =
    R"({"hotkeys":{"copy":"PrintScreen","edit":"Shift+PrintScreen","record":"Ctrl+PrintScreen"},)"
    R"("palette":["#FF3B30","#FF9500","#FFCC00","#34C759","#007AFF","#AF52DE","#1C1C1E","#FFFFFF"],)"
    R"("defaultColorIndex":0,"defaultWidth":3,"returnToSelect":false,"retention":{"days":7,"maxEntries":200},)"
    R"("autostart":true,"checkForUpdates":true,"theme":"system","recordKeystrokes":true,)"
    R"("imageExport":{"format":"auto","maxBytes":3000000,"quality":85,"maxDimension":0}})";

// Every field away from its default, at the edges of its width, with every kind of escape.
Settings changed_record() {
  Settings s;
  s.hotkeys = {"Alt+A", "Ctrl+\"Q\"", "Win\\X"};
  s.palette = {};
  s.default_color_index = UINT64_MAX;
  s.default_width = UINT32_MAX;
  s.return_to_select = true;
  s.retention = {0, 0};
  s.autostart = false;
  s.check_for_updates = false;
  s.theme = "t\x01\b\t\n\f\r\x1f\x7f \xC3\xA9/\xE2\x9C\x93";
  s.record_keystrokes = false;
  s.image_export = {kelvo::ImageFormat::webp, 0, 200, 1};
  return s;
}

const char* const changed_theme_json = R"("t\u0001\b\t\n\f\r\u001f)" "\x7f \xC3\xA9/\xE2\x9C\x93\"";

std::string changed_file() {
  return std::string(
             "{\n"
             "  \"hotkeys\": {\n"
             "    \"copy\": \"Alt+A\",\n"
             "    \"edit\": \"Ctrl+\\\"Q\\\"\",\n"
             "    \"record\": \"Win\\\\X\"\n"
             "  },\n"
             "  \"palette\": [],\n"
             "  \"defaultColorIndex\": 18446744073709551615,\n"
             "  \"defaultWidth\": 4294967295,\n"
             "  \"returnToSelect\": true,\n"
             "  \"retention\": {\n"
             "    \"days\": 0,\n"
             "    \"maxEntries\": 0\n"
             "  },\n"
             "  \"autostart\": false,\n"
             "  \"checkForUpdates\": false,\n"
             "  \"theme\": ") +
         changed_theme_json +
         ",\n"
         "  \"recordKeystrokes\": false,\n"
         "  \"imageExport\": {\n"
         "    \"format\": \"webp\",\n"
         "    \"maxBytes\": 0,\n"
         "    \"quality\": 200,\n"
         "    \"maxDimension\": 1\n"
         "  }\n"
         "}";
}

std::string changed_page() {
  return std::string(R"({"hotkeys":{"copy":"Alt+A","edit":"Ctrl+\"Q\"","record":"Win\\X"},"palette":[],)"
                     R"("defaultColorIndex":18446744073709551615,"defaultWidth":4294967295,"returnToSelect":true,)"
                     R"("retention":{"days":0,"maxEntries":0},"autostart":false,"checkForUpdates":false,"theme":)") +
         changed_theme_json +
         R"(,"recordKeystrokes":false,"imageExport":{"format":"webp","maxBytes":0,"quality":200,"maxDimension":1}})";
}

TEST(SettingsForms, DefaultRecordGoldens) {
  const std::string file = kelvo::settings_file_text(kelvo::default_settings());
  EXPECT_EQ(file, default_file);
  EXPECT_EQ(file.size(), 596u);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n') + 1, 34);
  const std::string page = kelvo::settings_to_json(kelvo::default_settings()).dump();
  EXPECT_EQ(page, default_page);
  EXPECT_EQ(page.size(), 445u);
}

TEST(SettingsForms, ChangedRecordGoldens) {
  EXPECT_EQ(kelvo::settings_file_text(changed_record()), changed_file());
  EXPECT_EQ(kelvo::settings_to_json(changed_record()).dump(), changed_page());
}

TEST(SettingsForms, WhatIsWrittenReadsBack) {
  Settings twenty = kelvo::default_settings();
  twenty.palette.clear();
  for (int i = 0; i < 20; ++i) twenty.palette.push_back("#" + std::to_string(100000 + i));
  for (const Settings& s : {changed_record(), twenty, kelvo::default_settings()}) {
    auto from_value = kelvo::settings_from_json(kelvo::settings_to_json(s));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, s);
    auto from_page_text = kelvo::settings_from_json(Json::parse(kelvo::settings_to_json(s).dump()));
    ASSERT_TRUE(from_page_text) << from_page_text.error();
    EXPECT_EQ(*from_page_text, s);
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-settings-XXXXXX";
    root = mkdtemp(tmpl);
    path = root / "kelvo/settings.json";
    fs::create_directories(path.parent_path());
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string text(const fs::path& of) {
    std::ifstream in(of, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string text() { return text(path); }
  // What the next start of the program reads.
  Settings started() { return kelvo::start_settings(path).settings; }
  fs::path root, path;
};

Settings with_theme(const char* theme) {
  Settings s;
  s.theme = theme;
  return s;
}

// Each case holds `"theme": "dark"`: a file that reads gives it, one that breaks a rule gives
// the whole default record at start and is kept aside byte for byte.
TEST_F(SettingsFile, ReadingRules) {
  Settings dark = with_theme("dark");
  Settings dark_webp = dark;
  dark_webp.image_export.format = kelvo::ImageFormat::webp;
  Settings dark_200 = dark;
  dark_200.image_export.quality = 200;
  Settings dark_30 = dark;
  dark_30.retention.days = 30;
  Settings from_array = dark;
  from_array.hotkeys.copy = "A";
  from_array.palette = {};
  from_array.default_color_index = 9;
  Settings defaults = kelvo::default_settings();

  struct Case {
    const char* what;
    std::string bytes;
    Settings expected;
  } cases[] = {
      {"empty object", "{}", defaults},
      {"one field", R"({"theme": "dark"})", dark},
      {"whitespace around", " \t\r\n{\"theme\": \"dark\"} \t\r\n", dark},
      {"unknown keys, one differing in case", R"({"theme": "dark", "Theme": "x", "other": {"a": [1, {"b": null}]}})", dark},
      {"an unknown key twice", R"({"theme": "dark", "x": 1, "x": 2})", dark},
      {"a field key twice inside a skipped value", R"({"theme": "dark", "x": {"days": 1, "days": 2}})", dark},
      {"format as a single-key object", R"({"theme": "dark", "imageExport": {"format": {"webp": null}}})", dark_webp},
      {"quality 200", R"({"theme": "dark", "imageExport": {"quality": 200}})", dark_200},
      {"nested record keeps its other defaults", R"({"theme": "dark", "retention": {"days": 30}})", dark_30},
      {"array forms", R"([["A"], [], 9, 3, false, [7], true, true, "dark"])", from_array},
      {"empty", "", defaults},
      {"whitespace only", " \n\t", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}", defaults},
      {"trailing text", R"({"theme": "dark"} x)", defaults},
      {"a second value", R"({"theme": "dark"} {})", defaults},
      {"trailing comma", R"({"theme": "dark",})", defaults},
      {"comment", R"({"theme": "dark" /* c */})", defaults},
      {"field key twice", R"({"theme": "dark", "theme": "dark"})", defaults},
      {"nested field key twice", R"({"theme": "dark", "retention": {"days": 1, "days": 1}})", defaults},
      {"format key twice", R"({"theme": "dark", "imageExport": {"format": {"webp": null, "webp": null}}})", defaults},
      {"format object with two keys", R"({"theme": "dark", "imageExport": {"format": {"webp": null, "png": null}}})", defaults},
      {"format object with a value", R"({"theme": "dark", "imageExport": {"format": {"webp": 1}}})", defaults},
      {"format in upper case", R"({"theme": "dark", "imageExport": {"format": "PNG"}})", defaults},
      {"format in mixed case", R"({"theme": "dark", "imageExport": {"format": "Webp"}})", defaults},
      {"null text", R"({"theme": null})", defaults},
      {"null record", R"({"theme": "dark", "hotkeys": null})", defaults},
      {"null number", R"({"theme": "dark", "defaultWidth": null})", defaults},
      {"quality 300", R"({"theme": "dark", "imageExport": {"quality": 300}})", defaults},
      {"beyond 32 bits", R"({"theme": "dark", "defaultWidth": 4294967296})", defaults},
      {"beyond 64 bits", R"({"theme": "dark", "defaultColorIndex": 18446744073709551616})", defaults},
      {"negative", R"({"theme": "dark", "defaultWidth": -1})", defaults},
      {"minus zero", R"({"theme": "dark", "defaultWidth": -0})", defaults},
      {"fraction", R"({"theme": "dark", "defaultWidth": 3.0})", defaults},
      {"exponent", R"({"theme": "dark", "defaultWidth": 3e0})", defaults},
      {"number as text", R"({"theme": "dark", "defaultWidth": "3"})", defaults},
      {"number for a boolean", R"({"theme": "dark", "autostart": 1})", defaults},
      {"palette entry not text", R"({"theme": "dark", "palette": ["#fff", 1]})", defaults},
      {"palette not an array", R"({"theme": "dark", "palette": "#fff"})", defaults},
      {"record as text", R"({"theme": "dark", "retention": "7"})", defaults},
      {"record array too long", R"({"theme": "dark", "retention": [1, 2, 3]})", defaults},
      {"settings array too long", R"([[], [], 0, 3, false, [], true, true, "dark", true, [], 1])", defaults},
      {"not a record", R"("dark")", defaults},
      {"invalid UTF-8", "{\"theme\": \"d\xFFrk\"}", defaults},
      {"overlong UTF-8", "{\"theme\": \"dark\", \"x\": \"\xC0\xAF\"}", defaults},
      {"encoded surrogate", "{\"theme\": \"dark\", \"x\": \"\xED\xA0\x80\"}", defaults},
      {"truncated UTF-8", "{\"theme\": \"dark\", \"x\": \"\xE2\x9C\"}", defaults},
  };
  for (const auto& c : cases) {
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    put(c.bytes);
    auto start = kelvo::start_settings(path);
    EXPECT_EQ(start.settings, c.expected) << c.what;
    EXPECT_EQ(text(start.kept_as.value_or(path)), c.bytes) << c.what << ": the bytes are left as they were";
  }
}

TEST_F(SettingsFile, MissingOrUnreadableFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(started(), kelvo::default_settings());
  EXPECT_FALSE(fs::exists(path));
  fs::create_directory(path);  // unreadable as a file
  EXPECT_EQ(started(), kelvo::default_settings());
}

// Start-up must tell a file it could not use from no file at all: only the second may lead to
// the default retention deleting anything.
TEST_F(SettingsFile, AFileThatCannotBeUsedIsAnErrorAndNoFileIsNone) {
  auto none = kelvo::read_settings_file(path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // a part of it
  } cases[] = {
      {"empty", "", "parse error"},
      {"truncated", R"({"theme": "dark", "retention": {"days": 36)", "parse error"},
      {"invalid JSON", R"({"theme": dark})", "parse error"},
      {"invalid UTF-8", "{\"theme\": \"d\xFFrk\"}", "stream did not contain valid UTF-8"},
      {"wrong type", R"({"retention": {"days": "3650"}})", "invalid type: string"},
      {"NaN text", R"({"retention": {"days": NaN}})", "parse error"},
      {"huge number", R"({"retention": {"days": 1e400}})", "number overflow"},
      {"100,000 deep", R"({"theme": )" + deep + "}", "recursion limit exceeded"},
      {"129 deep", R"({"palette": )" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
      {"over 1 MiB", R"({"theme": ")" + std::string(1 << 20, 'a') + "\"}", "the file is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto read = kelvo::read_settings_file(path);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
    EXPECT_EQ(text(), c.bytes) << c.what << ": the file is left as it was";
  }
  // 128 levels are still a file (one too many for the palette's strings, so an error of type).
  put(R"({"palette": )" + std::string(127, '[') + std::string(127, ']') + "}");
  auto shallow = kelvo::read_settings_file(path);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().find("recursion"), std::string::npos) << shallow.error();
  fs::remove(path);
  fs::create_directory(path);
  auto folder = kelvo::read_settings_file(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST_F(SettingsFile, SaveWritesTheFileFormAndRecreatesFolders) {
  fs::remove_all(root / "kelvo");
  ASSERT_TRUE(kelvo::save_settings(path, kelvo::default_settings()));
  EXPECT_EQ(text(), default_file);
  ASSERT_TRUE(kelvo::save_settings(path, changed_record()));
  EXPECT_EQ(text(), changed_file());
  EXPECT_EQ(started(), changed_record());
  EXPECT_FALSE(fs::exists(root / "kelvo/settings.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "kelvo"), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, AFailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(kelvo::save_settings(path, with_theme("old")));
  const std::string old = text();

  fs::create_directory(root / "kelvo/settings.json.tmp");  // the temporary file cannot be written
  auto failed = kelvo::save_settings(path, with_theme("new"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(text(), old);
  EXPECT_EQ(started().theme, "old");
  fs::remove(root / "kelvo/settings.json.tmp");

  // A record whose file the next start would refuse as larger than 1 MiB is not written.
  Settings large = with_theme("old");
  large.theme.assign(std::size_t{1} << 20, 'x');
  auto too_large = kelvo::save_settings(path, large);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), kelvo::settings_too_large_text);
  EXPECT_EQ(text(), old);
  EXPECT_FALSE(fs::exists(root / "kelvo/settings.json.tmp"));

  // The folder cannot be made: a file stands where it should be.
  std::ofstream(root / "blocked") << "x";
  auto no_folder = kelvo::save_settings(root / "blocked/kelvo/settings.json", with_theme("new"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Not a directory (os error 20)");
}

// A settings file linked elsewhere (a dotfiles folder): the save lands in the link's target,
// through a chain of links and a relative one, and the links stay links.
TEST_F(SettingsFile, ASaveThroughASymlinkWritesItsTarget) {
  fs::create_directories(root / "dotfiles");
  const fs::path target = root / "dotfiles/kelvo.json";
  std::ofstream(target) << "{}";
  fs::create_symlink("../dotfiles/kelvo.json", root / "kelvo/middle.json");
  fs::create_symlink(root / "kelvo/middle.json", path);
  ASSERT_TRUE(kelvo::save_settings(path, changed_record()));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(root / "kelvo/middle.json"));
  EXPECT_EQ(text(), changed_file());  // read through the links: the target
  EXPECT_EQ(started(), changed_record());
  EXPECT_FALSE(fs::exists(root / "dotfiles/kelvo.json.tmp"));
}

// A damaged file at start: put aside with its bytes, and a hold that outlives a save carrying
// no chosen retention (the tray's autostart item) and the next starts, until it is released.
TEST_F(SettingsFile, ADamagedFileIsPutAsideAndHoldsUntilReleased) {
  const std::string kept = R"({"retention": {"days": 3650}, "autostart": false})";
  struct Case {
    const char* what;
    std::string bytes;
    bool fifo = false;
  } cases[] = {
      {"truncated", kept.substr(0, 30)},
      {"wrong type", R"({"retention": {"days": "3650"}})"},
      {"not UTF-8", "{\"theme\": \"d\xFFrk\", \"retention\": {\"days\": 3650}}"},
      {"a FIFO", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else put(c.bytes);

    auto first = kelvo::start_settings(path);
    EXPECT_TRUE(first.held);
    ASSERT_TRUE(first.damage);
    EXPECT_EQ(first.settings, kelvo::default_settings());
    ASSERT_TRUE(first.kept_as);
    EXPECT_EQ(first.kept_as->filename(), "settings.json.damaged");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    if (!c.fifo) {
      std::ifstream in(*first.kept_as, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    }

    // The tray's item saves the defaults with its one change; the hold stays.
    Settings toggled = first.settings;
    toggled.autostart = false;
    ASSERT_TRUE(kelvo::save_settings(path, toggled));
    auto second = kelvo::start_settings(path);
    EXPECT_TRUE(second.held);
    EXPECT_FALSE(second.damage);
    EXPECT_EQ(second.settings, toggled);

    // The settings window saves: the next start follows the file.
    kelvo::release_settings_hold(path);
    auto third = kelvo::start_settings(path);
    EXPECT_FALSE(third.held);
    EXPECT_EQ(third.settings, toggled);
  }
}

TEST_F(SettingsFile, ASecondDamageKeepsTheFirstOneAside) {
  put("{broken one");
  ASSERT_TRUE(kelvo::start_settings(path).kept_as);
  put("{broken two");
  auto again = kelvo::start_settings(path);
  ASSERT_TRUE(again.kept_as);
  EXPECT_EQ(again.kept_as->filename(), "settings.json.damaged-2");
  std::ifstream first(root / "kelvo/settings.json.damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "{broken one");
  // A missing file is no damage and holds nothing by itself.
  fs::remove(kelvo::settings_hold_path(path));
  auto none = kelvo::start_settings(path);
  EXPECT_FALSE(none.held);
  EXPECT_FALSE(none.damage);
}

// The page's value is read by the same rules; its messages name what was found and expected.
TEST(SettingsFromPage, MessagesOfTheReader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr when the value reads
  } cases[] = {
      {"null", "invalid type: null, expected struct Settings"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {R"({"hotkeys": null})", "invalid type: null, expected struct Hotkeys"},
      {R"({"retention": 5})", "invalid type: integer `5`, expected struct Retention"},
      {R"({"imageExport": true})", "invalid type: boolean `true`, expected struct ImageExport"},
      {R"({"hotkeys": {"edit": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"theme": null})", "invalid type: null, expected a string"},
      {R"({"autostart": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"palette": {}})", "invalid type: map, expected a sequence"},
      {R"({"palette": [null]})", "invalid type: null, expected a string"},
      {R"({"imageExport": {"quality": 300}})", "invalid value: integer `300`, expected u8"},
      {R"({"defaultWidth": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"retention": {"maxEntries": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"defaultWidth": -0})", "invalid value: integer `-0`, expected u32"},
      {R"({"defaultWidth": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"defaultWidth": "3"})", "invalid type: string \"3\", expected u32"},
      {R"({"imageExport": {"format": "PNG"}})", "unknown variant `PNG`, expected one of `auto`, `png`, `jpeg`, `webp`"},
      {R"({"imageExport": {"format": {"gif": null}}})", "unknown variant `gif`, expected one of `auto`, `png`, `jpeg`, `webp`"},
      {R"({"imageExport": {"format": {"webp": null, "png": null}}})", "invalid value: map, expected map with a single key"},
      {R"({"imageExport": {"format": null}})", "invalid type: null, expected enum ImageFormat"},
      {R"({"retention": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"([[], [], 0, 3, false, [], true, true, "x", true, [], 1])", "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = kelvo::settings_from_json(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

// The page sends the whole record: a part of one would save the defaults for the rest.
TEST(SettingsFromPage, OnlyAWholeRecordReads) {
  Settings changed;
  changed.theme = "dark";
  changed.retention.days = 30;
  changed.image_export.format = kelvo::ImageFormat::jpeg;
  const Json whole = kelvo::settings_to_json(changed);
  auto without = [&](const Json::json_pointer& at) {
    Json v = whole;
    v[at.parent_pointer()].erase(at.back());
    return v;
  };
  Json as_array = Json::array();
  for (const auto& [key, value] : whole.items()) as_array.push_back(value);
  Json short_array = as_array;
  short_array.erase(short_array.size() - 1);
  struct Case {
    Json value;
    const char* error;
  } cases[] = {
      {Json::array(), "invalid length 0, expected struct Settings with 11 elements"},
      {Json::object(), "missing field `hotkeys`"},
      {Json{{"theme", "dark"}}, "missing field `hotkeys`"},
      {without(Json::json_pointer("/autostart")), "missing field `autostart`"},
      {without(Json::json_pointer("/retention/days")), "missing field `days`"},
      {without(Json::json_pointer("/imageExport/maxDimension")), "missing field `maxDimension`"},
      {short_array, "invalid length 10, expected struct Settings with 11 elements"},
  };
  for (const auto& c : cases) {
    auto read = kelvo::settings_from_json(c.value);
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error(), c.error) << c.value.dump();
  }

  // Keys beyond the record are passed over; the format's map form and the array form read.
  Json extra = whole;
  extra["THEME"] = nullptr;
  extra["imageExport"]["format"] = Json{{"jpeg", nullptr}};
  for (const Json& v : {whole, extra, as_array}) {
    auto read = kelvo::settings_from_json(v);
    ASSERT_TRUE(read) << v.dump() << ": " << read.error();
    EXPECT_EQ(*read, changed);
  }
}

struct SettingsArg {
  static fw::Result<Settings> read(const Json& v) { return kelvo::settings_from_json(v); }
};

TEST(SettingsFromPage, TheDispatcherWrapsTheReadersMessage) {
  fw::Invoke call;
  call.command = "settings_set";
  call.payload = Json::parse(R"({"settings": {"theme": "dark", "imageExport": {"quality": 300}}})");
  // A bad field is told before a missing one.
  auto read = fw::arg<Settings, SettingsArg>(call, "settings");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid args `settings` for command `settings_set`: invalid value: integer `300`, expected u8");
}

}  // namespace
