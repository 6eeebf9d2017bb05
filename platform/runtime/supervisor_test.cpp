#include "platform/runtime/supervisor.h"

#include <gtest/gtest.h>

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
      {"512", true, 512 * MiB},     {"512M", true, 512 * MiB},   {"512MiB", true, 512 * MiB},
      {"2G", true, 2048 * MiB},     {"2g", true, 2048 * MiB},    {"65536K", true, 64 * MiB},
      {"1T", true, 1024 * 1024 * MiB}, {"1024KB", true, MiB},    {"0", false, 0},
      {"", false, 0},               {"-5", false, 0},            {"12X", false, 0},
      {"1.5G", false, 0},           {"512 M", false, 0},         {"100K", false, 0},  // below 1 MiB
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
