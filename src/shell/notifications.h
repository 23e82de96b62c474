// Desktop notifications: one routine shows a title and a body; failures are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace kelvo {

// Returns at once from any thread; the notification may or may not appear.
void show_notification(fw::App& app, const std::string& title, const std::string& body);

// Names as a notification's text lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& names);

// For a start that ends at once: waits, briefly, until the service has taken the notification.
void show_notification_before_exit(fw::App& app, const std::string& title, const std::string& body);

}  // namespace kelvo
