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

#include "tests/support/main_loop.h"
#include "tests/support/notification_service.h"

namespace {

using notifyservice::TestServer;

using testsupport::pump_until;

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

// A bubble says whose it is: the program's picture, row by row as given, with its alpha.
TEST(Notifications, CarryTheProgramsIcon) {
  TestServer server(true);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo");
  notifications.connect();
  notifications.show("Before an icon", "");
  const fw::Bytes pixels{1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 64, 13, 14, 15, 32, 16, 17, 18, 16};
  notifications.set_icon(fw::RgbaImage{3, 2, pixels});
  notifications.show("Hotkey PrintScreen is taken", "x");
  notifications.show_and_wait("kelvo could not start", "y", 1000);
  ASSERT_TRUE(pump_until([&] { return server.pictures().size() == 3; }));
  auto pictures = server.pictures();
  EXPECT_TRUE(pictures[0].pixels.empty());
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& p = pictures[i];
    EXPECT_EQ(p.width, 3);
    EXPECT_EQ(p.height, 2);
    EXPECT_EQ(p.rowstride, 12);
    EXPECT_TRUE(p.alpha);
    EXPECT_EQ(p.bits, 8);
    EXPECT_EQ(p.channels, 4);
    EXPECT_EQ(p.pixels, std::vector<unsigned char>(pixels.begin(), pixels.end()));
  }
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
