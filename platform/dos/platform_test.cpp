// SPDX-License-Identifier: MIT
// Start-up of a program: the environment settings and the ways a bad one
// ends the process.
#include "platform/dos/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dos/dos.h"
#include "platform/testing/scratch.h"

using platform::testing::ScratchDir;

namespace {

// A malformed setting ends the program at once: one line on standard
// error, starting with the program's name, naming the bad entry (its
// control bytes escaped), exit code 255.
TEST(PlatformStartupDeathTest, MalformedSettingsExit255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  } cases[] = {
      {"DOS_DRIVES", "C=/tmp;X", "test: DOS_DRIVES: bad entry \"X\"\n"},
      {"DOS_DRIVES", "CD=/tmp", "test: DOS_DRIVES: bad entry \"CD=/tmp\"\n"},
      {"DOS_VERSION", "five", "test: DOS_VERSION: bad value \"five\"\n"},
      {"DOS_EXCLUDE", "exclude=*.txt\nonly=x",
       "test: DOS_EXCLUDE: no such rule \"only\" \\(exclude=, exclude-dir=, root=\\)\n"},
      {"DOS_EXCLUDE", "exclude-dir=", "test: DOS_EXCLUDE: a rule needs a value: \"exclude-dir=\"\n"},
      {"DOS_DRIVES", "C=/tmp;\x1b]2;x\x07", "test: DOS_DRIVES: bad entry \"\\\\x1B]2\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("DOS_DRIVES", "C=/tmp", 1);
          ::setenv(c.variable, c.value, 1);
          platform::Startup("test");
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), std::string("^") + c.message + "$")
        << c.variable << "=" << c.value;
  }
}

// Startup reads the environment: drives, version and the DOS PATH.
TEST(PlatformStartupDeathTest, EnvironmentSettingsApply) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  dir.MakeDir("util");
  EXPECT_EXIT(
      {
        ::setenv("DOS_DRIVES", ("D=" + dir.Path()).c_str(), 1);
        ::setenv("DOS_VERSION", "3.30", 1);
        ::setenv("DOS_PATH", "D:\\UTIL", 1);
        ::unsetenv("DOS_MEMORY");
        platform::Startup("test");
        bool ok = dos::Version() == 0x031E && dos::CurrentDrive() == 3 && dos::GetEnv("PATH") == "D:\\UTIL" &&
                  dos::ChangeDir("UTIL") == dos::err::None;
        std::exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

// Start and Shutdown may run any number of times in one process.
TEST(Platform, RestartsCleanly) {
  ScratchDir dir;
  dir.WriteFile("a.txt", "a");
  for (int round = 0; round < 3; ++round) {
    platform::testing::StartWithDriveC(dir);
    std::uint16_t h = 0;
    EXPECT_EQ(dos::Open("A.TXT", 0, h), dos::err::None);
    EXPECT_EQ(h, 5);  // a fresh handle table each time
    platform::Shutdown();
    platform::Shutdown();
  }
}

}  // namespace
