// The recording's plain records shared by the record thread, the input collectors and the events
// writer, and the events file ".events.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"

namespace kelvo {

// The capture rectangle in screen pixels and the output size of the recorded video
// (encoder::output_size of width × height).
struct RecordingGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t outWidth = 0;
  std::uint32_t outHeight = 0;
};

// One recorded key press, fields in the order of the events file.
struct KeyEvent {
  double t = 0;                     // ms since T0, one decimal
  std::string key;                  // key name
  std::optional<std::string> text;  // the characters typed; absent when none
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool repeat = false;
};

// What the input thread collects.
struct InputEvents {
  std::vector<double> clicks;  // five per click: t, button, x, y, upT
  std::vector<double> wheel;   // four per wheel message: t, x, y, delta
  std::vector<KeyEvent> keys;
  // False where clicks, the wheel and keys cannot be had at all (Wayland): the events file says
  // so, and the video editor then offers no click or keystroke effects.
  bool available = true;
};

namespace events {

// A JSON object being written compactly into `out`; `first` tells whether no member is written
// yet.
struct ObjectWriter {
  std::string& out;
  bool first = true;
};

// Appends a double in the events-file number form: the fewest digits that read back exactly, a
// whole value with ".0", null for a non-finite value.
void json_write_f64(std::string& out, double value);

// One member `"key":[n,n,...]` of the object being written (a comma first unless it is the
// object's first member).
void json_write_f64_array(ObjectWriter& writer, std::string_view key,
                          const std::vector<double>& values);

// The "keys" member: the key, a colon and the array of KeyEvent objects.
void serialize_key_event(ObjectWriter& writer, const std::vector<KeyEvent>& keys);

// round(((nanos / 1e9) + seconds) × 1000 × 10) / 10, halves away from zero.
double duration_ms(std::uint64_t seconds, std::uint32_t nanos);

// The whole document, trimmed to the duration.
std::string events_document(const RecordingGeometry& geometry, std::uint64_t seconds,
                            std::uint32_t nanos, std::vector<double> frames,
                            std::vector<double> cursor, InputEvents input);

// Writes `<folder>/<id>.events.json`; success or the file system's message.
fw::Result<void> write_events_file(const std::string& folder, const std::string& id,
                                   const RecordingGeometry& geometry, std::uint64_t seconds,
                                   std::uint32_t nanos, std::vector<double> frames,
                                   std::vector<double> cursor, InputEvents input);

// Prints "kelvo: could not write recording events: " and the text for an error; returns `result`.
fw::Result<void> report_events_write_error(fw::Result<void> result);

// The activity of one output frame: the share of its grid of samples (the four bytes, B, G, R,
// X, of each fourth pixel of each fourth row, as FrameConverter takes them; X is not compared)
// whose colour moved by a sum of more than 24 since `previous`, to five decimals; 1.0 without a
// previous grid of the same size. The grid in `current` becomes `previous`, the old one scratch.
double grid_activity(std::vector<std::uint8_t>& previous, std::vector<std::uint8_t>& current);

// ---- the journal of a running recording ----
// While a recording runs its events go, about once a second, into "<id>.events.part": a first
// line with the geometry, then one line per flush with what was collected since the one before.
// A crash thus loses about a second of them, and the start after it writes the events file
// from the journal. The journal goes once the recording's own files are written.

// How much of each list has gone into the journal.
struct JournalMarks {
  std::size_t frames = 0;  // numbers
  std::size_t cursor = 0;
  std::size_t clicks = 0;
  std::size_t wheel = 0;
  std::size_t keys = 0;
};

// The journal's first line; `input` false where clicks, the wheel and keys cannot be had.
std::string journal_header(const RecordingGeometry& geometry, bool input = true);

// One line: `t` (ms since the start) and the lists' new entries.
std::string journal_chunk(double t, const std::vector<double>& frames, const std::vector<double>& cursor,
                          const InputEvents& input);

// What a journal holds: the geometry, every list in order and the time of the last line.
struct EventsJournal {
  RecordingGeometry geometry;
  std::vector<double> frames;
  std::vector<double> cursor;
  InputEvents input;
  double t = 0;
};

// Reads a journal's text; a last line cut off by the crash is passed over. An error when the
// first line is no header.
fw::Result<EventsJournal> parse_events_journal(std::string_view text);

// Creates the journal anew with its header.
fw::Result<void> start_events_journal(const std::string& path, const RecordingGeometry& geometry, bool input = true);

// Appends one line in one write.
fw::Result<void> append_events_journal(const std::string& path, std::string_view line);

std::string events_journal_path(const std::string& folder, const std::string& id);
std::string events_file_path(const std::string& folder, const std::string& id);
std::string master_file_path(const std::string& folder, const std::string& id);
void remove_file_quiet(const std::string& path);

}  // namespace events

}  // namespace kelvo
