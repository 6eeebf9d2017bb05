// SPDX-License-Identifier: MIT
#include "sysarea/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"

namespace sysarea {
namespace {

constexpr std::uint16_t ResidentSegment = 0x9000;

// The vectors the resident program replaced, as it keeps them in its body.
struct Saved {
  std::uint8_t vector;
  std::uint16_t offsetAt, segmentAt;
  mem::FarPtr value;
};
const Saved SavedVectors[] = {
    {0x21, 0x074F, 0x0751, {0x1460, 0x0116}},
    {0x13, 0x06F4, 0x06F6, {0x0774, 0xF000}},
    {0x27, 0x074B, 0x074D, {0x0222, 0x0116}},
    {0x40, 0x06EF, 0x06F1, {0xEC59, 0xF000}},
};

int previousTicks = 0;
void PreviousTimerHandler() { ++previousTicks; }

mem::FarPtr previousTimer;

// A machine with the resident program in place (INT 21h at offset, default
// 750) and a counting INT 1Ch handler that the guard must chain to.
void SetUpMachine(std::uint16_t int21Offset) {
  std::string error;
  ASSERT_TRUE(mem::Start("", error)) << error;
  for (const Saved& s : SavedVectors) {
    mem::WriteWord(ResidentSegment, s.offsetAt, s.value.offset);
    mem::WriteWord(ResidentSegment, s.segmentAt, s.value.segment);
  }
  mem::SetVector(0x21, {int21Offset, ResidentSegment});
  previousTimer = mem::RegisterHandler(PreviousTimerHandler);
  mem::SetVector(0x1C, previousTimer);
  previousTicks = 0;
}

bool VectorsRepaired() {
  for (const Saved& s : SavedVectors)
    if (mem::GetVector(s.vector) != s.value) return false;
  return true;
}

const char* const NoArgs[] = {"ZENTROVA"};

// The ticks a program body sees, the host timer stopped so they are counted.
struct Observed {
  bool timerStarted = false;
  bool exitProcInstalled = false;
  mem::FarPtr timerVector;
  bool repaired = false;
  int ticksChained = 0;
};
Observed observed;
int ticksToRun = 0;
bool busyBeforeTicks = false;
std::uint16_t int21BeforeTicks = 0;

void GuardedProgram() {
  InstallResidentGuard();
  observed.timerStarted = mem::TimerRunning();
  observed.exitProcInstalled = rt::ExitProcInstalled(RemoveResidentGuard);
  observed.timerVector = mem::GetVector(0x1C);
  mem::StopTimer();
  previousTicks = 0;
  if (int21BeforeTicks != 0) mem::WriteWord(0, 0x84, int21BeforeTicks);
  if (busyBeforeTicks) {
    mem::FarPtr guard = GuardAddress();
    mem::WriteByte(guard.segment, static_cast<std::uint16_t>(guard.offset + 5), 1);  // GuardBusy
  }
  for (int k = 0; k < ticksToRun; ++k) mem::Tick();
  observed.repaired = VectorsRepaired();
  observed.ticksChained = previousTicks;
}

class GuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mem::Stop();
    busyBeforeTicks = false;
    int21BeforeTicks = 0;
  }
  int RunProgram(int ticks) {
    observed = Observed{};
    ticksToRun = ticks;
    return rt::Run(GuardedProgram, 1, NoArgs);
  }
};

// With the resident program at offset 750 the guard takes INT 1Ch, the
// ticks put the four saved vectors back and still reach the old handler
// every time; at the end INT 1Ch is the old handler again, and the repaired
// vectors stay repaired.
TEST_F(GuardTest, RepairsTheVectorsAndAlwaysChains) {
  SetUpMachine(750);
  RunProgram(3);
  EXPECT_TRUE(observed.timerStarted);
  EXPECT_TRUE(observed.exitProcInstalled);
  EXPECT_EQ(observed.timerVector, GuardAddress());
  EXPECT_TRUE(observed.repaired);
  EXPECT_EQ(observed.ticksChained, 3);
  EXPECT_EQ(mem::GetVector(0x1C), previousTimer);
  EXPECT_FALSE(mem::TimerRunning());
  EXPECT_TRUE(VectorsRepaired());
}

// Any other INT 21h offset: no hook, no exit procedure, no timer.
TEST_F(GuardTest, OtherOffsetInstallsNothing) {
  for (std::uint16_t offset : {std::uint16_t{749}, std::uint16_t{751}, std::uint16_t{0x02EF}, std::uint16_t{0}}) {
    SetUpMachine(offset);
    RunProgram(1);
    EXPECT_FALSE(observed.timerStarted) << offset;
    EXPECT_FALSE(observed.exitProcInstalled) << offset;
    EXPECT_EQ(observed.timerVector, previousTimer) << offset;
    EXPECT_FALSE(observed.repaired) << offset;
  }
}

// A tick repairs only while the trigger still holds and the handler is not
// already at work; it chains in every case.
TEST_F(GuardTest, TickRepairsOnlyWhileTriggeredAndNotBusy) {
  struct Case {
    const char* what;
    std::uint16_t int21Offset;
    bool busy;
    bool repaired;
  };
  const Case cases[] = {
      {"trigger holds", 0, false, true},
      {"INT 21h changed before the first tick", 0x0100, false, false},
      {"handler already busy", 0, true, false},
  };
  for (const Case& c : cases) {
    SetUpMachine(750);
    int21BeforeTicks = c.int21Offset;
    busyBeforeTicks = c.busy;
    RunProgram(2);
    EXPECT_EQ(observed.repaired, c.repaired) << c.what;
    EXPECT_EQ(observed.ticksChained, 2) << c.what;
    EXPECT_EQ(mem::GetVector(0x1C), previousTimer) << c.what;
  }
}

// The real host timer drives the guard: the vectors are repaired without any
// explicit tick, while the program runs.
TEST_F(GuardTest, HostTimerRepairsWhileTheProgramRuns) {
  SetUpMachine(750);
  rt::Run(
      [] {
        InstallResidentGuard();
        for (int k = 0; k < 500 && !VectorsRepaired(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        observed.repaired = VectorsRepaired();
      },
      1, NoArgs);
  EXPECT_TRUE(observed.repaired);
  EXPECT_FALSE(mem::TimerRunning());
}

}  // namespace
}  // namespace sysarea
