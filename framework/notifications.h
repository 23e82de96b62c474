// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <memory>
#include <string>

#include "framework/app.h"

typedef struct _GDBusConnection GDBusConnection;

namespace fw {

class Notifications : public Facility {
 public:
  explicit Notifications(std::string app_name, int timeout_ms = 2000);
  ~Notifications() override;
  std::string name() const override { return "notification"; }
  // Takes the application's default window icon for its notifications.
  Result<void> init(App& app) override;
  // The picture each notification carries, so that the bubble says whose it is.
  void set_icon(RgbaImage icon);
  // Connects to the session bus; without one, notifications are lost.
  void connect();

  // Asks the service to show a notification and returns at once; the outcome is not reported.
  // The body is escaped, since the service reads it as markup. Safe from any thread.
  void show(const std::string& title, const std::string& body);

  // Shows a notification and waits until the service has taken it, at most `timeout_ms`: for the
  // last word of a process that ends right after, which would otherwise leave before the message.
  void show_and_wait(const std::string& title, const std::string& body, int timeout_ms);

 private:
  std::string app_name_;
  int timeout_ms_;
  std::shared_ptr<const RgbaImage> icon_;  // replaced whole, read by any thread
  GDBusConnection* bus_ = nullptr;
};

}  // namespace fw
