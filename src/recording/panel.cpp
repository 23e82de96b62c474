// The recording panel window.
#include "src/recording/panel.h"

namespace kelvo {

fw::Result<void> show_recording_panel(fw::App&, const std::string&, const Rect&, bool) {
  return fw::fail("the recording panel is not built yet");
}

}  // namespace kelvo
