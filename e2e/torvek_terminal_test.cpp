// SPDX-License-Identifier: MIT
// The checksum utility in a real terminal: it clears the screen, shows the
// file's checksums, waits for one key (any key: a letter, an Alt key, a
// function key) and ends with its closing texts; Ctrl-C at the wait ends it
// with exit code 255. The terminal's modes are the same afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/terminal_session.h"
#include "platform/testing/scratch.h"

namespace {

using e2e::Screen;
using e2e::TerminalSession;
using platform::testing::ScratchDir;

bool StartTorvek(TerminalSession& t, const ScratchDir& c, const std::string& file) {
  return t.Start("cd '" + c.Path() + "' && DOS_DRIVES='C=" + c.Path() + "' '" TORVEK_BINARY "' " + file);
}

TEST(TorvekTerminal, WaitsForOneKeyThenShowsTheClosingTexts) {
  if (!TerminalSession::Available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  struct Case {
    std::vector<std::string> keys;
    int exitCode;
  } cases[] = {{{"x"}, 0}, {{"M-x"}, 0}, {{"F1"}, 0}, {{"Escape"}, 0}, {{"C-c"}, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.front());
    ScratchDir dir;
    dir.WriteFile("HELLO.TXT", "hello");
    TerminalSession t;
    ASSERT_TRUE(StartTorvek(t, dir, "HELLO.TXT"));
    ASSERT_TRUE(t.WaitForText(" Press any key to continue")) << t.Capture().Dump();
    Screen s = t.Capture();
    EXPECT_EQ(s.Row(2).rfind(" Open file HELLO.TXT  5 Bytes", 0), 0u) << s.Dump();
    EXPECT_TRUE(s.Contains(" CRC16      = C362")) << s.Dump();
    EXPECT_TRUE(s.Contains(" CRC32      = 3610A686")) << s.Dump();
    EXPECT_FALSE(t.Ended());
    t.Keys(c.keys);
    ASSERT_TRUE(t.WaitForExit()) << t.Capture().Dump();
    EXPECT_EQ(t.ExitCode(), c.exitCode);
    EXPECT_EQ(t.ModesAfter(), t.ModesBefore());
    s = t.Capture();
    EXPECT_EQ(s.Contains("File size for Zentrova"), c.exitCode == 0) << s.Dump();
    if (c.exitCode == 0) {
      EXPECT_FALSE(s.Contains("Press any key")) << "the wait did not clear the screen:\n" << s.Dump();
    }
  }
}

}  // namespace
