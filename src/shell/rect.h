// `Rect`, a rectangle in physical desktop pixels, and its JSON forms.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "framework/types.h"
#include "platform/rect.h"

namespace kelvo {

// The same rectangle the platform layer measures the desktop in.
using Rect = platform::Rect;

// Reads {"x","y","w","h"} (other keys ignored, each of the four exactly once) or [x, y, w, h];
// the error is the reader's message, which the dispatcher wraps in its invalid-argument error.
// `repeated` names the keys the object held more than once (the parsed value keeps one).
fw::Result<Rect> deserialize_rect(const fw::Json& value, const std::set<std::string>& repeated = {});

// {"x","y","w","h"} in this order.
fw::Json to_json(const Rect& rect);

}  // namespace kelvo
