#include "src/shell/notifications.h"

#include "framework/notifications.h"

namespace kelvo {

void show_notification(fw::App& app, const std::string& title, const std::string& body) {
  if (auto* facility = app.facility<fw::Notifications>()) facility->show(title, body);
}

}  // namespace kelvo
