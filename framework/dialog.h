// The file-dialog facility: the system's save dialog, answered off the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace fw {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveFileRequest {
  std::string default_name;
  std::vector<FileFilter> filters;
};

// Nothing when the user cancelled; else the chosen file's path, or why the choice is not one.
using SaveFileCallback = std::function<void(std::optional<Result<std::string>> chosen)>;

class Dialogs final : public Facility {
 public:
  std::string name() const override { return "dialog"; }
  Result<void> init(App& app) override;

  // Main thread only. Opens a save dialog with no owner window and returns; the callback runs
  // once, on a thread of the blocking pool, when the dialog closes.
  void save_file(const SaveFileRequest& request, SaveFileCallback callback);

 private:
  App* app_ = nullptr;
};

}  // namespace fw
