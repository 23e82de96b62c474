// Notifications against a test notification service on the session bus: one that answers and
// records what it was sent, and one that never answers.
#include "framework/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/notification_service.h"

namespace {

using notifyservice::TestServer;

template <typename F>
bool pump_until(F done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(Notifications, ReachTheServiceWithTheBodyEscaped) {
  TestServer server(true);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo");
  notifications.connect();
  notifications.show("Copy failed", "OSError(5): <access> & \"denied\"");
  // From another thread as well: callers on workers and capture threads.
  std::thread([&] { notifications.show("Capture failed", "second"); }).join();
  ASSERT_TRUE(pump_until([&] { return server.received().size() == 2; }));
  auto got = server.received();
  EXPECT_EQ(got[0].first, "Copy failed");
  EXPECT_EQ(got[0].second, "OSError(5): &lt;access&gt; &amp; &quot;denied&quot;");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Capture failed", "second"}));
}

TEST(Notifications, AServiceThatNeverAnswersDoesNotHoldTheCaller) {
  TestServer server(false);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo", 1500);
  notifications.connect();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) notifications.show("Save failed", "x");
  auto spent = std::chrono::steady_clock::now() - start;
  // Far below the call timeout: the calls were sent, not waited for.
  EXPECT_LT(spent, std::chrono::milliseconds(500));
  EXPECT_TRUE(pump_until([&] { return server.received().size() == 3; }));
}

// The last word of a process that ends right after: the service holds it when the call returns,
// and one that never answers lets the caller go once the wait is over. One service a test: the
// bus hands a released name on late.
void expect_waited_notification(bool answers) {
  TestServer server(answers);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo");
  notifications.connect();
  notifications.show_and_wait("kelvo is already running", "a <second> start", 500);
  EXPECT_EQ(server.received(),
            (std::vector<std::pair<std::string, std::string>>{{"kelvo is already running", "a &lt;second&gt; start"}}));
}

TEST(Notifications, AWaitedNotificationIsWithTheServiceWhenTheCallReturns) { expect_waited_notification(true); }

TEST(Notifications, AWaitedNotificationToASilentServiceEndsWithItsWait) { expect_waited_notification(false); }

}  // namespace
