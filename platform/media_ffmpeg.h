// What the FFmpeg side of platform/media shares: the time base of every time it takes and gives,
// FFmpeg's log kept to errors, and its failures as error texts. Only platform/media_*.cpp include it.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include "platform/media.h"

namespace kelvo::media {

inline constexpr AVRational hundred_ns{1, static_cast<int>(time_units_per_second)};

// FFmpeg's own log carries only errors; the program reports failures through its texts. Called
// before the first FFmpeg call of each entry point.
void quiet_log();

// A failed FFmpeg call as an error value (error_text of the code).
fw::Error media_fail(int code);

}  // namespace kelvo::media
