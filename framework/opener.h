// Opening with the system: a file or folder with its default handler, a URL, and revealing a
// file in the file manager (org.freedesktop.FileManager1, else its folder is opened).
#pragma once

#include <string>

#include "framework/app.h"

namespace fw {

class Opener final : public Facility {
 public:
  std::string name() const override { return "opener"; }
  Result<void> init(App& app) override;

  // Fails for a path that does not exist or that no program handles.
  Result<void> open_path(const std::string& path);
  Result<void> open_url(const std::string& url);
  // Returns once the request is on its way; a file manager that does not answer gets the
  // folder opened instead. Nothing at the path fails with "path doesn't exist".
  Result<void> reveal_item(const std::string& path);

 private:
  App* app_ = nullptr;
};

}  // namespace fw
