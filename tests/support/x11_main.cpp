// The entry of the test programs that use X. Xlib's thread support comes before any other Xlib
// call, as in the program: the code under test and the tests' own helpers keep connections on
// threads of their own.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>

#include "framework/x11.h"
#include "tests/support/tray_host.h"

int main(int argc, char** argv) {
  if (!fw::x11::init_threads()) {
    std::fprintf(stderr, "Xlib cannot lock its connections for threads\n");
    return 1;
  }
  // The tests look at other programs' windows, which can go between a listing and a query;
  // Xlib's default handler would end the test program there, before its destructors stop the
  // programs it started. A test that needs the error sets its own handler.
  XSetErrorHandler([](Display* display, XErrorEvent* e) {
    char text[128] = "";
    XGetErrorText(display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "X error (request %d, resource 0x%lx): %s\n", e->request_code, e->resourceid, text);
    return 0;
  });
  testing::InitGoogleTest(&argc, argv);
  // The desktops users run have a tray; the programs under test find it there.
  if (!GTEST_FLAG_GET(list_tests)) testsupport::TrayHost::session();
  return RUN_ALL_TESTS();
}
