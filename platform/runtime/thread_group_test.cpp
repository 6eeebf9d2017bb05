// SPDX-License-Identifier: MIT
// The helper threads' starter: every body runs with its index and is joined,
// a host that starts no more threads gives fewer (none) without failing,
// and an exception out of a thread is a line and exit code 255, never an
// abort without a word.
#include "platform/runtime/thread_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

TEST(ThreadGroup, EachBodyRunsWithItsIndexAndIsJoined) {
  std::atomic<unsigned> mask = 0, runs = 0;
  workers::ThreadGroup group;
  ASSERT_EQ(group.Start(5, [&](unsigned k) { mask |= 1u << k, ++runs; }), 5u);
  EXPECT_EQ(group.Size(), 5u);
  ASSERT_EQ(group.Start(2, [&](unsigned k) { mask |= 1u << (8 + k), ++runs; }), 2u);
  group.Join();
  EXPECT_TRUE(group.Empty());
  EXPECT_EQ(runs.load(), 7u);
  EXPECT_EQ(mask.load(), 0x31Fu);
  {
    workers::ThreadGroup joinedAtTheEnd;
    joinedAtTheEnd.Start(3, [&](unsigned) { ++runs; });
  }
  EXPECT_EQ(runs.load(), 10u);
}

// As an unprivileged user allowed no more processes (root is never
// refused): 0 when no thread started and none ran.
[[noreturn]] void StartUnderNoProcessLimit() {
  if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
  workers::ThreadGroup group;
  std::atomic<unsigned> runs = 0;
  const unsigned started = group.Start(4, [&](unsigned) { ++runs; });
  group.Join();
  const unsigned detached = workers::StartDetached(2, [] {});
  std::_Exit(started == 0 && runs == 0 && detached == 0 ? 0 : 1);
}

// Under a limit of no more processes for its user, no thread starts: the
// caller learns it gets none and does the work itself.
TEST(ThreadGroup, AHostThatStartsNoThreadGivesNone) {
  EXPECT_EXIT(StartUnderNoProcessLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadGroup, AnExceptionInAThreadIsALineAndExitCode255) {
  EXPECT_EXIT(
      {
        workers::ThreadGroup group;
        group.Start(1, [](unsigned) { throw std::runtime_error("no room for the member"); });
        group.Join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "a helper thread failed: no room for the member");
  EXPECT_EXIT(
      {
        workers::StartDetached(1, [] { throw 7; });
        ::sleep(10);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "a helper thread failed: an unknown exception");
}

}  // namespace
