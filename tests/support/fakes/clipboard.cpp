#include "tests/support/fakes/clipboard.h"

#include <utility>

namespace platform {

fw::Result<void> FakeClipboard::set(std::vector<ClipboardEntry> given) {
  ++calls;
  if (failures > 0) {
    --failures;
    entries.clear();
    return fw::fail(error);
  }
  entries = std::move(given);
  return {};
}

}  // namespace platform
