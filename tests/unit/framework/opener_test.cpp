// Revealing an item: nothing at the path is refused with the text the page shows.
#include "framework/opener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Opener, RevealingWhatDoesNotExistFailsBeforeAskingAnyone) {
  char tmpl[] = "/tmp/kelvo-opener-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "file") << "x";
  fw::Opener opener;  // not started: nothing may be asked of the desktop
  for (const fs::path missing : {dir / "gone.mp4", dir / "file" / "inside.mp4"})
    EXPECT_EQ(opener.reveal_item(missing.string()).error(), "path doesn't exist") << missing;
  EXPECT_EQ(opener.reveal_item((dir / "file").string()).error(), "the opener is not initialised");
  fs::remove_all(dir);
}

}  // namespace
