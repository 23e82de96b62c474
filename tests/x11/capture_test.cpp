// A screenshot under Xvfb with two monitors, driven like a user: painted windows on the screen,
// Print pressed with xdotool, the overlays' reports read, their windows looked at with xwininfo.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/xtools.h"
#include "tests/support/xpaint.h"

using nlohmann::json;
using testprog::Profile;
using testprog::Program;
using namespace xtools;

namespace {

std::vector<std::pair<std::string, json>> reports(const std::string& out) {
  std::vector<std::pair<std::string, json>> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("REPORT ", 0) != 0) continue;
    auto space = line.find(' ', 7);
    found.emplace_back(line.substr(7, space - 7), json::parse(line.substr(space + 1), nullptr, false));
  }
  return found;
}

std::vector<json> all(const std::string& out, const std::string& name) {
  std::vector<json> v;
  for (auto& [n, j] : reports(out))
    if (n == name) v.push_back(j);
  return v;
}

TEST(Capture, PrintFreezesBothMonitorsAndTheOverlaysFollowTheSession) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  Display* d = display.get();
  paint(d, 100, 100, 200, 150, 0xFF0000);   // on the left monitor, over its local (150, 150)
  paint(d, 1150, 300, 200, 150, 0x0000FF);  // on the right monitor, over its local (240, 350)
  XSync(d, False);

  Profile profile;
  Program kelvo(CAPTURE_PROBE_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return all(kelvo.out(), "boot-0").size() + all(kelvo.out(), "boot-1").size() == 2; }))
      << kelvo.out() << kelvo.err();
  EXPECT_EQ(all(kelvo.out(), "boot-0")[0], "no capture session");
  EXPECT_FALSE(any_on_screen(overlay_windows()));

  run("xdotool key Print");
  ASSERT_TRUE(kelvo.wait_for([&] { return all(kelvo.out(), "ready-0").size() == 1 && all(kelvo.out(), "ready-1").size() == 1; }))
      << kelvo.out() << kelvo.err();
  std::string out = kelvo.out();

  json start0 = all(out, "start-0")[0], start1 = all(out, "start-1")[0];
  EXPECT_EQ(start0, json::parse(R"({"session":1,"index":0,"count":2,"x":0,"y":0,"width":960,"height":1080,
                                    "scale":1,"mode":"copy","virtualRect":{"x":0,"y":0,"w":1920,"h":1080},
                                    "windowPicks":true})"));
  EXPECT_EQ(start1["index"], 1);
  EXPECT_EQ(start1["x"], 960);

  json frame0 = all(out, "frame-0")[0], frame1 = all(out, "frame-1")[0];
  for (const json& f : {frame0, frame1}) {
    EXPECT_EQ(f["status"], 200);
    EXPECT_EQ(f["length"], 960 * 1080 * 4);
    EXPECT_EQ(f["width"], "960");
    EXPECT_EQ(f["height"], "1080");
    EXPECT_EQ(f["opaque"], true);
    EXPECT_EQ(f["stale"], 404);
    EXPECT_EQ(f["malformed"], 400);
  }
  EXPECT_EQ(frame0["samples"][0], json::parse("[255,0,0,255]"));
  EXPECT_EQ(frame1["samples"][1], json::parse("[0,0,255,255]"));

  // Window picking over the test windows, null over the bare desktop.
  json hits0 = all(out, "ready-0")[0]["hits"], hits1 = all(out, "ready-1")[0]["hits"];
  EXPECT_EQ(hits0[0], json::parse(R"({"x":100,"y":100,"w":200,"h":150})"));
  EXPECT_EQ(hits1[1], json::parse(R"({"x":1150,"y":300,"w":200,"h":150})"));
  EXPECT_TRUE(hits0[2].is_null());

  auto shown = overlay_windows();
  EXPECT_TRUE(on_screen_at(shown, 0, 0, 960, 1080));
  EXPECT_TRUE(on_screen_at(shown, 960, 0, 960, 1080));

  // A second Print ends the open capture; a stale ready afterwards shows nothing.
  run("xdotool key Print");
  ASSERT_TRUE(kelvo.wait_for([&] { return all(kelvo.out(), "stale-ready-0").size() == 1 && all(kelvo.out(), "stale-ready-1").size() == 1; }))
      << kelvo.out();
  EXPECT_EQ(all(kelvo.out(), "end-0")[0], 1);
  kelvo.wait_for([] { return false; }, 300);
  EXPECT_FALSE(any_on_screen(overlay_windows()));

  // A fresh capture has the next number; the test page cancels it once it is shown.
  run("xdotool key Print");
  ASSERT_TRUE(kelvo.wait_for([&] { return all(kelvo.out(), "end-1").size() == 2; })) << kelvo.out();
  EXPECT_EQ(all(kelvo.out(), "start-0")[1]["session"], 2);
  EXPECT_EQ(all(kelvo.out(), "end-0")[1], 2);
  kelvo.wait_for([] { return false; }, 300);
  EXPECT_FALSE(any_on_screen(overlay_windows()));
  EXPECT_TRUE(kelvo.running());
}

TEST(Capture, AKeyHeldByAnotherProgramIsReportedAtStart) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  Display* d = display.get();
  KeyCode print = XKeysymToKeycode(d, XK_Print);
  XGrabKey(d, print, 0, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);

  Profile profile;
  Program kelvo(CAPTURE_PROBE_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return kelvo.err().find("kelvo: hotkey registration failed: ") != std::string::npos; }))
      << kelvo.err();
  EXPECT_TRUE(kelvo.running());
}

}  // namespace
