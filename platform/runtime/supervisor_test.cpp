// SPDX-License-Identifier: MIT
#include "platform/runtime/supervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The archive budget as ZENTROVA_ARCHIVE_MEMORY gives it: MiB by default,
// or a suffix; nothing that could be misread as another size.
TEST(Supervisor, MemorySizes) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"512", true, 512 * MiB},
      {"512M", true, 512 * MiB},
      {"512MiB", true, 512 * MiB},
      {"2G", true, 2048 * MiB},
      {"2g", true, 2048 * MiB},
      {"65536K", true, 64 * MiB},
      {"1T", true, 1024 * 1024 * MiB},
      {"1024KB", true, MiB},
      {"0", false, 0},
      {"", false, 0},
      {"-5", false, 0},
      {"12X", false, 0},
      {"1.5G", false, 0},
      {"512 M", false, 0},
      {"100K", false, 0},  // below 1 MiB
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(supervisor::ParseMemorySize(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// Without the variable the budget is 1 GiB or a quarter of the memory; a
// malformed one is refused with a message naming it.
TEST(Supervisor, BudgetFromTheEnvironment) {
  ::unsetenv("ZENTROVA_ARCHIVE_MEMORY");
  std::uint64_t bytes = 0;
  std::string error;
  ASSERT_TRUE(supervisor::ArchiveBudget(bytes, error));
  EXPECT_EQ(bytes, supervisor::DefaultArchiveBudget());
  EXPECT_LE(bytes, 1024 * MiB);
  ::setenv("ZENTROVA_ARCHIVE_MEMORY", "lots", 1);
  EXPECT_FALSE(supervisor::ArchiveBudget(bytes, error));
  EXPECT_NE(error.find("ZENTROVA_ARCHIVE_MEMORY: bad value \"lots\""), std::string::npos) << error;
  ::unsetenv("ZENTROVA_ARCHIVE_MEMORY");
  unsigned seconds = 0;
  ::setenv("ZENTROVA_ARCHIVE_TIME", "0", 1);
  EXPECT_FALSE(supervisor::ArchiveTimeLimit(seconds, error));
  ::setenv("ZENTROVA_ARCHIVE_TIME", "30", 1);
  ASSERT_TRUE(supervisor::ArchiveTimeLimit(seconds, error));
  EXPECT_EQ(seconds, 30u);
  ::unsetenv("ZENTROVA_ARCHIVE_TIME");
}

// Without a supervisor (a run over folders, torvek, tests) the hooks the
// archive reader calls do nothing.
TEST(Supervisor, HooksWithoutASupervisorDoNothing) {
  EXPECT_FALSE(supervisor::Active());
  {
    supervisor::ArchiveScope reading("/srv/x.zip");
    supervisor::ArchiveProgress();
  }
  supervisor::MarkKitExit();
  EXPECT_FALSE(supervisor::Active());
}

}  // namespace

// ---- the supervisor's verdicts -----------------------------------------------------------

enum class Child { KitExit, LibraryExit, Abort, Stall, AllocationFails, Progress };

// Runs as the program would: the drive table names a file, so Start forks;
// the supervised child then does what the case says while "reading".
[[noreturn]] void Supervised(Child what) {
  ::setenv("DOS_DRIVES", "C=/proc/self/exe", 1);
  ::setenv("ZENTROVA_ARCHIVE_TIME", "1", 1);
  ::setenv("ZENTROVA_ARCHIVE_MEMORY", "64", 1);
  supervisor::Start("test");
  if (!supervisor::Active()) std::_Exit(99);
  supervisor::ArchiveBegin("/srv/cd/\x1b]0;x\x07.iso");
  switch (what) {
    case Child::KitExit: supervisor::MarkKitExit(); std::exit(7);
    case Child::LibraryExit: std::exit(1);
    case Child::Abort: std::abort();
    case Child::Stall:
      for (;;) ::pause();
    case Child::AllocationFails: {
      // Beyond the budget at once: the program's own allocation fails (the
      // size read through volatile, so the allocation is not left out).
      volatile std::size_t size = std::size_t{1} << 40;
      std::string big(size, 'x');
      std::_Exit(big[size / 2] == 'x' ? 3 : 4);
    }
    case Child::Progress:
      // Reading for longer than the time limit, but reading.
      for (int k = 0; k < 16; ++k) {
        supervisor::ArchiveProgress();
        ::usleep(100 * 1000);
      }
      supervisor::ArchiveEnd();
      supervisor::MarkKitExit();
      std::exit(0);
  }
  std::_Exit(98);
}

// How the child ends decides: its own exit passes its code on; any other
// end, or no progress for the time limit, is exit code 255 and one line
// naming the archive (escaped) and why.
TEST(SupervisorDeathTest, EveryOtherEndIsALineAnd255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string archive = "/srv/cd/\\\\x1B]0;x\\\\x07\\.iso\n";
  struct Case {
    const char* name;
    Child what;
    int code;
    std::string line;
  };
  const Case cases[] = {
    {"the kit's own exit", Child::KitExit, 7, "^$"},
    {"a library's exit", Child::LibraryExit, 255,
     "test: the archive cannot be read: the reader ended the program \\(exit 1\\): " + archive},
    {"an abort", Child::Abort, 255,
     "test: the archive cannot be read: the reader ended the program \\(SIGABRT\\): " + archive},
    {"no progress", Child::Stall, 255, "test: the archive cannot be read: it makes no progress: " + archive},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {"an allocation beyond the budget", Child::AllocationFails, 255,
     "test: the archive cannot be read: it needs more than 64 MiB: " + archive},
#endif
    {"slow but reading", Child::Progress, 0, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(Supervised(c.what), ::testing::ExitedWithCode(c.code), c.line);
  }
}
