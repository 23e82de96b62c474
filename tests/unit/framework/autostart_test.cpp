// The autostart entry's text. Writing and removing it needs a running program: the tray's
// e2e cases switch it on and off.
#include "framework/autostart.h"

#include <gtest/gtest.h>

namespace {

TEST(AutostartEntry, QuotesTheExecutableByTheDesktopEntryRules) {
  EXPECT_EQ(fw::autostart_entry("kelvo", "/opt/my apps/kelvo", {}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=kelvo\nExec=\"/opt/my apps/kelvo\"\n"
            "StartupNotify=false\nTerminal=false\n");
  // A quote or dollar is escaped inside the quotes, and that backslash again for the value;
  // a percent sign is doubled.
  EXPECT_NE(fw::autostart_entry("kelvo", "/x/a\"b$c%d", {}).find("Exec=\"/x/a\\\\\"b\\\\$c%%d\"\n"), std::string::npos);
}

TEST(AutostartEntry, EachArgumentIsQuotedOnItsOwn) {
  // A new line in an argument is the value's escape, not a line of the file.
  EXPECT_NE(fw::autostart_entry("kelvo", "/bin/k", {"--a b", "x\ny", "`q`"})
                .find("Exec=\"/bin/k\" \"--a b\" \"x\\ny\" \"\\\\`q\\\\`\"\n"),
            std::string::npos);
}

}  // namespace
