// A clipboard in memory that can be told to fail, for platform/clipboard.h's Clipboard.
#pragma once

#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace platform {

class FakeClipboard final : public Clipboard {
 public:
  fw::Result<void> set(std::vector<ClipboardEntry> entries) override;

  std::vector<ClipboardEntry> entries;
  int calls = 0;
  int failures = 0;  // the next this many calls fail with the text below
  std::string error = "clipboard busy";
};

}  // namespace platform
