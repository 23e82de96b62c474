#include "tests/support/fakes/screen_recording.h"

namespace platform {

FakeRecordingScreen::FakeRecordingScreen(std::uint32_t w, std::uint32_t h, std::size_t stride)
    : image(stride * h, 0), stride_(stride) {
  (void)w;
}

bool FakeRecordingScreen::refresh() {
  ++refreshes;
  if (refresh_fails) return false;
  if (!next.empty()) image = next;
  return true;
}

std::optional<CursorReading> FakeRecordingScreen::cursor(const std::function<bool(unsigned long)>& known) {
  if (!reading) return std::nullopt;
  CursorReading r = *reading;
  if (known(r.serial))
    r.image.reset();
  else if (r.image)
    ++images_given;
  return r;
}

}  // namespace platform
