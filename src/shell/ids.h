// Capture and recording ids: both have one form, a local time written "%Y%m%d-%H%M%S-%3f", and
// the same parse.
#pragma once

#include <optional>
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

}  // namespace kelvo
