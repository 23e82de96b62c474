// Start at log-in: the XDG autostart entry "<product name>.desktop" in the user's config folder,
// pointing at the running executable.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"

namespace fw {

class Autostart final : public Facility {
 public:
  explicit Autostart(std::vector<std::string> args = {});
  std::string name() const override { return "autostart"; }
  // Takes the entry's name from the context's product name and the executable's path.
  Result<void> init(App& app) override;

  // Writes the entry (through a temporary file), replacing an older one.
  Result<void> enable();
  // Removes the entry; an absent entry is no error.
  Result<void> disable();
  bool is_enabled() const;

 private:
  std::vector<std::string> args_;
  std::string name_;
  std::string exe_;
  std::string entry_path_;
};

// The entry's text: Exec quoted by the desktop-entry rules.
std::string autostart_entry(const std::string& name, const std::string& exe, const std::vector<std::string>& args);

}  // namespace fw
