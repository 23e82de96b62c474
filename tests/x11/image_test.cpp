// A screenshot from the hotkey to the result, under Xvfb: copy mode stores the capture and puts
// it on the clipboard, edit mode opens the editor, whose copy command fills the clipboard again.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/probe_reports.h"
#include "tests/support/program.h"

using nlohmann::json;
using testprog::Profile;
using testprog::Program;

namespace {

using testprog::reports;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p) pclose(p);
  return out;
}

std::string clipboard_png() { return run("xclip -selection clipboard -t image/png -o 2>/dev/null"); }

TEST(ImageOutput, CopyAndEditCapturesFromTheHotkeys) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0xFF0000;
  Window red = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 200, 150, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel, &attrs);
  XMapRaised(d, red);
  XSync(d, False);

  Profile profile;
  Program kelvo(IMAGE_PROBE_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return !reports(kelvo.out(), "boot-0").empty(); })) << kelvo.out() << kelvo.err();

  // Copy mode: the stored image, its first document and the clipboard.
  run("xdotool key Print");
  ASSERT_TRUE(kelvo.wait_for([&] { return reports(kelvo.out(), "finish").size() == 1; })) << kelvo.out() << kelvo.err();
  json copied = reports(kelvo.out(), "finish")[0];
  ASSERT_TRUE(copied.contains("ok")) << copied;
  EXPECT_EQ(copied["mode"], "copy");
  const std::string id = copied["ok"];
  const auto captures = profile.data() / "captures";
  const std::string png = testprog::slurp(captures / (id + ".png"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const std::string path = (captures / (id + ".png")).string();
  EXPECT_EQ(testprog::slurp(captures / (id + ".json")),
            R"({"doc":{"background":{"height":150,"path":")" + path +
                R"(","width":200},"markerOrder":[],"shapes":[],"version":1},"history":null})");
  EXPECT_EQ(clipboard_png(), png);
  EXPECT_EQ(run("xclip -selection clipboard -t TARGETS -o").find("image/bmp") != std::string::npos, true);

  // Edit mode: the editor window of the new id, whose page copies a 3 x 2 canvas.
  run("xdotool key shift+Print");
  ASSERT_TRUE(kelvo.wait_for([&] { return reports(kelvo.out(), "copy-json").size() == 1; })) << kelvo.out() << kelvo.err();
  json edited = reports(kelvo.out(), "finish")[1];
  ASSERT_TRUE(edited.contains("ok")) << edited;
  EXPECT_EQ(edited["mode"], "edit");
  EXPECT_EQ(reports(kelvo.out(), "editor")[0], edited["ok"]);
  EXPECT_NE(run("xdotool search --name 'kelvo — " + edited["ok"].get<std::string>() + "'"), "");

  json copy = reports(kelvo.out(), "copy")[0];
  ASSERT_TRUE(copy.contains("ok")) << copy;
  EXPECT_EQ(copy["ok"]["encoding"], "png");
  EXPECT_EQ(copy["ok"]["width"], 3);
  EXPECT_EQ(copy["ok"]["height"], 2);
  EXPECT_EQ(copy["ok"]["resized"], false);
  const std::string pasted = clipboard_png();
  EXPECT_EQ(json(pasted.size()), copy["ok"]["bytes"]);
  EXPECT_EQ(pasted.substr(1, 3), "PNG");
  EXPECT_EQ(reports(kelvo.out(), "copy-json")[0], json::parse(R"({"error":"expected raw bytes"})"));

  // The program owns the clipboard for as long as it runs.
  kelvo.wait_for([] { return false; }, 500);
  EXPECT_EQ(clipboard_png(), pasted);
  XCloseDisplay(d);
}

}  // namespace
