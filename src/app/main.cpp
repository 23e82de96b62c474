// Process entry.
#include <cstdio>
#include <cstdlib>

#include "src/app/lib.h"

// Workers may still be running when the loop ends (the first capture's preparation right after a
// start, a hotkey retried, an update check): exit()'s teardown of the libraries' state (Xlib's and
// Xext's locks among them) would be pulled from under them, and a quit would end in a crash. The
// output is flushed and the process ends without that teardown.
int main() {
  const int code = kelvo::run();
  std::fflush(nullptr);
  std::_Exit(code);
}
