// Recording ids and the recordings folder: making an id, checking one from the page, and the
// retention clean-up. Capture ids have the same form and use the same parse.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framework/types.h"
#include "src/shell/local_time.h"

namespace kelvo {

// Parses the whole text with "%Y%m%d-%H%M%S-%f": year of up to 4 digits, month, day, hour,
// minute and second of up to 2 each (at least one digit each), a hyphen after the day and after
// the second, then 1 to 9 fraction digits read as a whole number of nanoseconds. The fields must
// form a valid date and time of day.
std::optional<LocalDateTime> parse_id_time(std::string_view text);

// The id test for ids from the page: the parse above, and ASCII digits and hyphens only.
bool is_id_text(std::string_view text);

// `now` written with "%Y%m%d-%H%M%S-%3f", e.g. 20250314-093005-042.
std::string new_recording_id(const LocalDateTime& now);

// Success, or "bad recording id".
fw::Result<void> validate_recording_id(std::string_view id);

namespace recording {

// Deletes every file of `dir` whose name up to its first "." parses as an id earlier than `now`
// minus `days` days. Files of the ids in `keep` are never deleted, and with `days` 0 neither are
// those of the newest id in the folder: a recording that is running or was just made must not
// go. Failures are passed over silently.
void clean_recordings(const std::string& dir, std::uint32_t days, const LocalDateTime& now,
                      const std::set<std::string>& keep);

}  // namespace recording

}  // namespace kelvo
