// The user's preferences: the `Settings` record, its defaults, its strict readers and the
// settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"

namespace kelvo {

enum class ImageFormat : std::uint8_t { automatic = 0, png = 1, jpeg = 2, webp = 3 };

// "auto", "png", "jpeg" or "webp".
const char* image_format_name(ImageFormat format);

struct Hotkeys {
  std::string copy = "PrintScreen";
  std::string edit = "Shift+PrintScreen";
  std::string record = "Ctrl+PrintScreen";

  friend bool operator==(const Hotkeys&, const Hotkeys&) = default;
};

struct Retention {
  std::uint32_t days = 7;
  std::uint64_t max_entries = 200;

  friend bool operator==(const Retention&, const Retention&) = default;
};

struct ImageExport {
  ImageFormat format = ImageFormat::automatic;
  std::uint64_t max_bytes = 3000000;
  std::uint8_t quality = 85;  // kept as stored; the encoder clamps it
  std::uint32_t max_dimension = 0;

  friend bool operator==(const ImageExport&, const ImageExport&) = default;
};

// Fields in their declared order, which is also the written order. JSON keys are the camel-case
// names: hotkeys, palette, defaultColorIndex, defaultWidth, returnToSelect, retention,
// autostart, checkForUpdates, theme, recordKeystrokes, imageExport.
struct Settings {
  Hotkeys hotkeys;
  std::vector<std::string> palette{"#FF3B30", "#FF9500", "#FFCC00", "#34C759",
                                   "#007AFF", "#AF52DE", "#1C1C1E", "#FFFFFF"};
  std::uint64_t default_color_index = 0;
  std::uint32_t default_width = 3;
  bool return_to_select = false;
  Retention retention;
  bool autostart = true;
  bool check_for_updates = true;
  std::string theme = "system";
  bool record_keystrokes = true;
  ImageExport image_export;

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings default_settings();

// Reads a whole record from an already parsed value (the argument of settings_set): every field
// of every level must be there. The error is the reader's message, without line or column. Integers must be unsigned JSON numbers: a signed
// integer value, zero included, reads as one written with a minus sign.
fw::Result<Settings> settings_from_json(const fw::Json& value);

// The record as JSON; dump() of it is the page form, dump(2) the file form.
fw::Json settings_to_json(const Settings& settings);

// The file form: two-space indentation, "\n" line ends, no line break after the closing "}".
std::string settings_file_text(const Settings& settings);

// The record of the settings file; none when there is no file, and the reason when it exists
// but cannot be used (unreadable, larger than 1 MiB, not UTF-8, or breaking a reading rule).
fw::Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& path);

inline constexpr std::string_view settings_too_large_text =
    "the settings are larger than 1 MiB and could not be read back; they were not saved";

// Refuses a record whose file form is larger than the settings file's read limit. Writes the
// file form beside `path` as "<name>.tmp", flushes it and renames it over `path`, so
// that an interrupted write leaves the previous file whole. Creates missing folders first. The
// error is the failed operation's system text.
fw::Result<void> save_settings(const std::filesystem::path& path, const Settings& settings);

// What start-up makes of the settings file.
struct StartSettings {
  Settings settings;  // the file's record, or the defaults
  // The file could not be read at this start or an earlier one, and the settings window has not
  // saved since: retention and autostart must not follow `settings`, whose values are guesses.
  bool held = false;
  std::optional<std::string> damage;             // why the file could not be used at this start
  std::optional<std::filesystem::path> kept_as;  // where that file was put aside
};

// Reads the settings file. One that exists but cannot be used is renamed beside it to
// "<name>.damaged" (or "<name>.damaged-N", never over an earlier one) and a hold mark is left,
// so that later starts keep holding until release_settings_hold.
StartSettings start_settings(const std::filesystem::path& path);

// The hold mark: "<name>.held" beside the settings file.
std::filesystem::path settings_hold_path(const std::filesystem::path& path);

// The user has saved the settings from the settings window: the mark goes.
void release_settings_hold(const std::filesystem::path& path);

}  // namespace kelvo
