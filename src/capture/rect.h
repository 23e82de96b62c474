// `Rect`, a rectangle in physical desktop pixels, and its JSON forms.
#pragma once

#include <cstdint>

#include "framework/types.h"
#include "platform/rect.h"

namespace kelvo {

// The same rectangle the platform layer measures the desktop in.
using Rect = platform::Rect;

// Reads {"x","y","w","h"} (other keys ignored) or [x, y, w, h]; the error is the reader's
// message, which the dispatcher wraps in its invalid-argument error. A repeated key cannot be
// seen here: the value was parsed before, and the parser keeps one value per key.
fw::Result<Rect> deserialize_rect(const fw::Json& value);

// {"x","y","w","h"} in this order.
fw::Json to_json(const Rect& rect);

}  // namespace kelvo
