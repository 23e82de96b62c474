// The clipboard: a set of representations offered by MIME type, owned by this program until
// another one takes the clipboard, behind an interface (the tests' fake is in
// tests/support/fakes/clipboard.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace platform {

struct ClipboardEntry {
  std::string mime;  // "image/png", ...
  fw::Bytes data;
  // Makes the data the first time a program asks for this type, when `data` is empty: for a
  // type that costs an encode and that few readers want. A failure offers nothing of the type.
  std::function<fw::Result<fw::Bytes>()> produce;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the whole clipboard with the entries, in one step.
  virtual fw::Result<void> set(std::vector<ClipboardEntry> entries) = 0;
  // True where only a program whose window has the keyboard focus can set the clipboard (Wayland):
  // a copy at the end of a capture is then made before its overlays go.
  virtual bool needs_focus() const { return false; }
};

// The GTK clipboard of the program, set on the main thread. The data lives with GTK until
// another owner takes the clipboard; it is handed to a clipboard manager at quit when one runs.
class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(fw::App& app) : app_(app) {}
  fw::Result<void> set(std::vector<ClipboardEntry> entries) override;
  bool needs_focus() const override;

 private:
  fw::App& app_;
};

}  // namespace platform
