#include "src/shell/notifications.h"

#include "framework/notifications.h"

namespace kelvo {

void show_notification(fw::App& app, const std::string& title, const std::string& body) {
  if (auto* facility = app.facility<fw::Notifications>()) facility->show(title, body);
}

void show_notification_before_exit(fw::App& app, const std::string& title, const std::string& body) {
  // Short: a second start must leave within moments even when the service is wedged.
  constexpr int wait_ms = 1000;
  if (auto* facility = app.facility<fw::Notifications>()) facility->show_and_wait(title, body, wait_ms);
}

std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace kelvo
