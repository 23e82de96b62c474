// The desktop's Screenshot portal (org.freedesktop.portal.Screenshot): one PNG of every monitor,
// its answer read apart from the bus.
#pragma once

#include <glib.h>

#include <string>

#include "framework/types.h"

namespace platform {

// The local file of the image from the parameters (ua{sv}) of a Request's Response signal; a
// refusal, a failure or an answer without a file is an error saying so.
fw::Result<std::string> screenshot_file(GVariant* response);

// Takes one screenshot of all monitors without asking the user to choose (the desktop may ask
// once whether kelvo may take screenshots at all), waiting at most `timeout_ms` for the answer.
// The file the portal leaves is removed. Runs on the calling thread, any but GTK's.
fw::Result<fw::RgbaImage> take_portal_screenshot(int timeout_ms);

}  // namespace platform
