// The settings record: defaults, the strict readers for the file and for the page's value, the
// file and page forms, and the settings file.
#include "src/shell/settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <functional>
#include <limits>
#include <set>

#include "framework/args.h"
#include "framework/file_links.h"
#include "framework/json_tree.h"
#include "src/shell/files.h"
#include "src/shell/json_read.h"

namespace kelvo {

namespace {

using fw::Json;

constexpr std::array<std::pair<const char*, ImageFormat>, 4> format_names{{
    {"auto", ImageFormat::automatic},
    {"png", ImageFormat::png},
    {"jpeg", ImageFormat::jpeg},
    {"webp", ImageFormat::webp},
}};

std::string wrong_type(const Json& v, const char* expected) {
  return "invalid type: " + fw::detail::type_name(v) + ", expected " + expected;
}

class Reader;

template <typename R>
struct Field {
  const char* key;
  std::function<fw::Result<void>(const Reader&, R&, const Json&, const std::string&)> read;
};

// Applies the reading rules at every level. `duplicates` holds the members whose key occurred
// twice in their object; it is empty for a value that was parsed elsewhere. A `whole` reader
// wants every field at every level: the page sends the whole record, so a missing field is a
// fault of its value, not a default to save.
class Reader {
 public:
  explicit Reader(const std::set<std::string>& duplicates, bool whole = false) : duplicates_(duplicates), whole_(whole) {}

  fw::Result<Settings> settings(const Json& v, const std::string& path) const;
  fw::Result<Hotkeys> hotkeys(const Json& v, const std::string& path) const;
  fw::Result<Retention> retention(const Json& v, const std::string& path) const;
  fw::Result<ImageExport> image_export(const Json& v, const std::string& path) const;
  fw::Result<ImageFormat> format(const Json& v, const std::string& path) const;

 private:
  bool repeated(const std::string& member) const { return duplicates_.contains(member); }

  template <typename R, std::size_t N>
  fw::Result<R> record(const Json& v, const std::string& path, const char* expected,
                       const std::array<Field<R>, N>& fields) const {
    R r;  // every field starts at its default
    if (v.is_object()) {
      const char* missing = nullptr;
      for (const auto& field : fields) {
        auto it = v.find(field.key);
        if (it == v.end()) {
          if (!missing) missing = field.key;
          continue;
        }
        std::string member = fw::json_member_path(path, field.key);
        if (repeated(member)) return fw::fail(std::string("duplicate field `") + field.key + "`");
        if (auto read = field.read(*this, r, *it, member); !read) return fw::fail(read.error());
      }
      if (whole_ && missing) return fw::fail(std::string("missing field `") + missing + "`");
      return r;
    }
    if (v.is_array()) {
      if (v.size() > N) return fw::fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
      if (whole_ && v.size() < N)
        return fw::fail("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                        std::to_string(N) + " elements");
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto read = fields[i].read(*this, r, v[i], path + "/" + std::to_string(i)); !read) return fw::fail(read.error());
      return r;
    }
    return fw::fail(wrong_type(v, expected));
  }

  const std::set<std::string>& duplicates_;
  bool whole_;
};

template <typename R>
Field<R> text_field(const char* key, std::string R::*member) {
  return {key, [member](const Reader&, R& r, const Json& v, const std::string&) -> fw::Result<void> {
            if (!v.is_string()) return fw::fail(wrong_type(v, "a string"));
            r.*member = v.get<std::string>();
            return {};
          }};
}

template <typename R>
Field<R> bool_field(const char* key, bool R::*member) {
  return {key, [member](const Reader&, R& r, const Json& v, const std::string&) -> fw::Result<void> {
            if (!v.is_boolean()) return fw::fail(wrong_type(v, "a boolean"));
            r.*member = v.get<bool>();
            return {};
          }};
}

template <typename R, typename T>
Field<R> unsigned_field(const char* key, T R::*member, const char* type) {
  return {key, [member, type](const Reader&, R& r, const Json& v, const std::string&) -> fw::Result<void> {
            auto n = json_read::read_unsigned(v, std::numeric_limits<T>::max(), type);
            if (!n) return fw::fail(n.error());
            r.*member = static_cast<T>(*n);
            return {};
          }};
}

template <typename R, typename T>
Field<R> nested_field(const char* key, T R::*member,
                      fw::Result<T> (Reader::*read)(const Json&, const std::string&) const) {
  return {key, [member, read](const Reader& reader, R& r, const Json& v, const std::string& path) -> fw::Result<void> {
            auto value = (reader.*read)(v, path);
            if (!value) return fw::fail(value.error());
            r.*member = std::move(*value);
            return {};
          }};
}

Field<Settings> palette_field() {
  return {"palette", [](const Reader&, Settings& r, const Json& v, const std::string&) -> fw::Result<void> {
            if (!v.is_array()) return fw::fail(wrong_type(v, "a sequence"));
            std::vector<std::string> colours;
            for (const auto& colour : v) {
              if (!colour.is_string()) return fw::fail(wrong_type(colour, "a string"));
              colours.push_back(colour.get<std::string>());
            }
            r.palette = std::move(colours);
            return {};
          }};
}

fw::Result<Settings> Reader::settings(const Json& v, const std::string& path) const {
  static const std::array<Field<Settings>, 11> fields{
      nested_field("hotkeys", &Settings::hotkeys, &Reader::hotkeys),
      palette_field(),
      unsigned_field("defaultColorIndex", &Settings::default_color_index, "u64"),
      unsigned_field("defaultWidth", &Settings::default_width, "u32"),
      bool_field("returnToSelect", &Settings::return_to_select),
      nested_field("retention", &Settings::retention, &Reader::retention),
      bool_field("autostart", &Settings::autostart),
      bool_field("checkForUpdates", &Settings::check_for_updates),
      text_field("theme", &Settings::theme),
      bool_field("recordKeystrokes", &Settings::record_keystrokes),
      nested_field("imageExport", &Settings::image_export, &Reader::image_export),
  };
  return record(v, path, "struct Settings", fields);
}

fw::Result<Hotkeys> Reader::hotkeys(const Json& v, const std::string& path) const {
  static const std::array<Field<Hotkeys>, 3> fields{
      text_field("copy", &Hotkeys::copy),
      text_field("edit", &Hotkeys::edit),
      text_field("record", &Hotkeys::record),
  };
  return record(v, path, "struct Hotkeys", fields);
}

fw::Result<Retention> Reader::retention(const Json& v, const std::string& path) const {
  static const std::array<Field<Retention>, 2> fields{
      unsigned_field("days", &Retention::days, "u32"),
      unsigned_field("maxEntries", &Retention::max_entries, "u64"),
  };
  return record(v, path, "struct Retention", fields);
}

fw::Result<ImageExport> Reader::image_export(const Json& v, const std::string& path) const {
  static const std::array<Field<ImageExport>, 4> fields{
      nested_field("format", &ImageExport::format, &Reader::format),
      unsigned_field("maxBytes", &ImageExport::max_bytes, "u64"),
      unsigned_field("quality", &ImageExport::quality, "u8"),
      unsigned_field("maxDimension", &ImageExport::max_dimension, "u32"),
  };
  return record(v, path, "struct ImageExport", fields);
}

// A name, or an object whose one key is a name and whose value is null.
fw::Result<ImageFormat> Reader::format(const Json& v, const std::string& path) const {
  auto by_name = [](const std::string& name) -> fw::Result<ImageFormat> {
    for (const auto& [text, value] : format_names)
      if (name == text) return value;
    return fw::fail("unknown variant `" + name + "`, expected one of `auto`, `png`, `jpeg`, `webp`");
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1 || repeated(fw::json_member_path(path, v.begin().key())))
      return fw::fail("invalid value: map, expected map with a single key");
    auto value = by_name(v.begin().key());
    if (!value) return value;
    if (!v.begin().value().is_null()) return fw::fail(wrong_type(v.begin().value(), "unit variant"));
    return value;
  }
  return fw::fail(wrong_type(v, "enum ImageFormat"));
}

fw::Result<Settings> settings_from_file_text(const std::string& text) {
  // The parser would skip a byte-order mark; the file must be plain JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return fw::fail("the file begins with a byte-order mark");
  if (!files::is_valid_utf8(text)) return fw::fail("stream did not contain valid UTF-8");
  auto tree = fw::parse_json_tree(text);
  if (!tree) return fw::fail(tree.error());
  return Reader(tree->repeated).settings(tree->value, "");
}

}  // namespace

const char* image_format_name(ImageFormat format) {
  for (const auto& [text, value] : format_names)
    if (value == format) return text;
  return "auto";
}

Settings default_settings() { return Settings{}; }

fw::Result<Settings> settings_from_json(const fw::Json& value) {
  static const std::set<std::string> none;
  return Reader(none, true).settings(value, "");
}

fw::Json settings_to_json(const Settings& s) {
  // Unsigned numbers throughout, so that the readers take the value back.
  Json hotkeys{{"copy", s.hotkeys.copy}, {"edit", s.hotkeys.edit}, {"record", s.hotkeys.record}};
  Json retention{{"days", std::uint64_t{s.retention.days}}, {"maxEntries", s.retention.max_entries}};
  Json image_export{{"format", image_format_name(s.image_export.format)},
                    {"maxBytes", s.image_export.max_bytes},
                    {"quality", std::uint64_t{s.image_export.quality}},
                    {"maxDimension", std::uint64_t{s.image_export.max_dimension}}};
  Json out = Json::object();
  out["hotkeys"] = std::move(hotkeys);
  out["palette"] = Json(s.palette);
  out["defaultColorIndex"] = s.default_color_index;
  out["defaultWidth"] = std::uint64_t{s.default_width};
  out["returnToSelect"] = s.return_to_select;
  out["retention"] = std::move(retention);
  out["autostart"] = s.autostart;
  out["checkForUpdates"] = s.check_for_updates;
  out["theme"] = s.theme;
  out["recordKeystrokes"] = s.record_keystrokes;
  out["imageExport"] = std::move(image_export);
  return out;
}

std::string settings_file_text(const Settings& settings) {
  // Strings of the record may hold any bytes; replacing bad ones beats throwing.
  return settings_to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

fw::Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& path) {
  auto text = files::read_text(path, files::small_text_limit);
  if (!text) {
    if (text.error() == fw::os_error_text(ENOENT)) return std::optional<Settings>{};
    return fw::fail(text.error());
  }
  auto settings = settings_from_file_text(*text);
  if (!settings) return fw::fail(settings.error());
  return std::optional<Settings>{std::move(*settings)};
}

fw::Result<void> save_settings(const std::filesystem::path& path, const Settings& settings) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fw::fail(fw::os_error_text(ec.value()));
  }
  // A file the next start would refuse to read is not written: the old one stays.
  const std::string text = settings_file_text(settings);
  if (text.size() > files::small_text_limit) return fw::fail(std::string(settings_too_large_text));
  return files::write_atomic(fw::link_target(path), text, true);
}

std::filesystem::path settings_hold_path(const std::filesystem::path& path) {
  std::filesystem::path mark = path;
  mark += ".held";
  return mark;
}

void release_settings_hold(const std::filesystem::path& path) { ::unlink(settings_hold_path(path).c_str()); }

namespace {

// Renames the file to the first free "<name>.damaged[-N]"; RENAME_NOREPLACE keeps an earlier one.
std::optional<std::filesystem::path> put_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

StartSettings start_settings(const std::filesystem::path& path) {
  StartSettings start;
  struct stat about {};
  start.held = ::lstat(settings_hold_path(path).c_str(), &about) == 0;
  auto read = read_settings_file(path);
  if (read) {
    if (*read) start.settings = std::move(**read);
    return start;
  }
  start.damage = read.error();
  start.held = true;
  start.kept_as = put_aside(path);
  (void)files::write_atomic(settings_hold_path(path),
                            "The settings file could not be read; retention and autostart wait for a save of the "
                            "settings window.\n",
                            true);
  return start;
}

}  // namespace kelvo
