// A test of the real program on the shared desktop: a plain background with the test's own
// windows painted on it, the program started on a fresh profile, and a PNG of the screen kept
// when the test fails. Include after gtest and GLib: Xlib's macros clash with their names.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tests/support/program.h"
#include "tests/support/screen_image.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace xtools {

class DesktopTest : public ::testing::Test {
 protected:
  // The windows the test's captures look at, painted before the program starts.
  virtual void paint_desktop(Display* d) = 0;

  // Ready once setup has run and the overlays' pages have loaded.
  void SetUp() override {
    display.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    run("xsetroot -solid '#3a7bd5'");
    paint_desktop(display.get());
    kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo->wait_for([&] { return std::filesystem::exists(profile.home / ".config/kelvo/registry.json"); }))
        << kelvo->err();
    kelvo->wait_for([] { return false; }, 1500);
  }

  void TearDown() override {
    if (!HasFailure() || !display) return;
    std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    for (auto& c : suite) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto shot = std::filesystem::temp_directory_path() / ("kelvo-" + suite + "-e2e-failure.png");
    if (write_png(screen_image(display.get(), 0, 0, 1920, 1080), shot.string())) std::cerr << "screen: " << shot << "\n";
  }

  testprog::Profile profile;
  std::unique_ptr<Display, DisplayCloser> display;
  std::unique_ptr<testprog::Program> kelvo;
};

}  // namespace xtools
