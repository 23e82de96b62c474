// Opening with the system: a file or folder with its default handler, a URL, and revealing a
// file in the file manager (org.freedesktop.FileManager1, else its folder is opened).
#pragma once

#include <functional>
#include <string>

#include "framework/app.h"

namespace fw {

class Opener final : public Facility {
 public:
  std::string name() const override { return "opener"; }
  Result<void> init(App& app) override;

  // Told, on the main thread, why a reveal that had been accepted came to nothing.
  using LateFailure = std::function<void(const std::string&)>;

  // Fails for a path that does not exist or that no program handles.
  Result<void> open_path(const std::string& path);
  Result<void> open_url(const std::string& url);
  // With a file manager on the session bus, returns once the request is on its way; should it
  // fail, the folder is opened instead, and `late` hears when that fails too. Without one, the
  // folder is opened with the desktop's program for folders, and having none fails with a text
  // for the user. Nothing at the path fails with "path doesn't exist".
  Result<void> reveal_item(const std::string& path, LateFailure late = {});

 private:
  App* app_ = nullptr;
};

}  // namespace fw
