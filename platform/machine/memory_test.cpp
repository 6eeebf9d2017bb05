// SPDX-License-Identifier: MIT
#include "platform/machine/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mem::Start("", error)) << error;
  }
  void TearDown() override { mem::Stop(); }
};

// Waits (generously) until pred holds; the timer is a real host thread.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string DumpImage(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 7 + 1);
  return bytes;
}

// A neutral machine has no resident program: every vector points at its own
// IRET in the BIOS segment, and nothing lies in the high memory area that
// the platform keeps for its own structures.
TEST_F(MemoryTest, NeutralVectorsPointAtOwnIretStubs) {
  mem::FarPtr previous{};
  for (int n = 0; n < mem::VectorCount; ++n) {
    mem::FarPtr v = mem::GetVector(static_cast<std::uint8_t>(n));
    EXPECT_EQ(v.segment, 0xF000) << n;
    EXPECT_EQ(mem::ReadByte(v.segment, v.offset), 0xCF) << n;
    std::uint32_t linear = mem::Linear(v.segment, v.offset);
    EXPECT_LT(linear, mem::Size) << n;
    if (n > 0) {
      EXPECT_NE(v, previous) << n;
    }
    previous = v;
  }
  for (std::uint16_t k = 0x10; k < 0xFFFF; ++k) ASSERT_EQ(mem::ReadByte(0xFFFF, k), 0) << k;
}

// Vectors are the table at 0000:0000, offset word first: a program reading
// 0000:0084h directly must see what SetVector wrote.
TEST_F(MemoryTest, VectorsAreTheTableAtZero) {
  mem::SetVector(0x21, {0x02EE, 0x1234});
  EXPECT_EQ(mem::ReadWord(0, 0x84), 0x02EE);
  EXPECT_EQ(mem::ReadWord(0, 0x86), 0x1234);
  mem::WriteWord(0, 0x70, 0xBEEF);
  mem::WriteWord(0, 0x72, 0x00C0);
  EXPECT_EQ(mem::GetVector(0x1C), (mem::FarPtr{0xBEEF, 0x00C0}));
}

// Addresses alias as in real mode: different segment:offset pairs name the
// same byte; with the A20 line on (as under DOS=HIGH) FFFF:0010 and up is
// the high memory area, not the start of the megabyte again; a block that
// runs past the last address goes on at 0.
TEST_F(MemoryTest, AddressesAliasLikeRealMode) {
  struct Case {
    std::uint16_t segment, offset, aliasSegment, aliasOffset;
  };
  const Case cases[] = {
      {0x1234, 0x0005, 0x1000, 0x2345},
      {0xFFFF, 0x0010, 0xF001, 0xFFF0},  // 100000h, the first byte above the megabyte
      {0xFFFF, 0x000F, 0xF000, 0xFFFF},
  };
  for (const Case& c : cases) {
    mem::WriteByte(c.segment, c.offset, 0x5A);
    EXPECT_EQ(mem::ReadByte(c.aliasSegment, c.aliasOffset), 0x5A) << c.segment << ":" << c.offset;
    EXPECT_EQ(mem::ReadByte(0, 0), 0) << "the high memory area is not the start of the megabyte";
    mem::WriteByte(c.segment, c.offset, 0);
  }
  const std::uint8_t block[4] = {1, 2, 3, 4};
  std::uint8_t vector0[4];
  mem::ReadBlock(0, 0, vector0, 4);
  mem::WriteBlock(0xFFFF, 0xFFFE, block, 4);  // the last two addresses, then 0 and 1
  EXPECT_EQ(mem::ReadByte(0xFFFF, 0xFFFF), 2);
  EXPECT_EQ(mem::ReadByte(0, 1), 4);
  std::uint8_t back[4] = {};
  mem::ReadBlock(0xFFFF, 0xFFFE, back, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), std::string("\1\2\3\4", 4));
  mem::WriteBlock(0, 0, vector0, 4);
  mem::WriteWord(0x2000, 0xFFFF, 0xA1B2);  // the high byte wraps within the segment
  EXPECT_EQ(mem::ReadByte(0x2000, 0xFFFF), 0xB2);
  EXPECT_EQ(mem::ReadByte(0x2000, 0x0000), 0xA1);
  EXPECT_EQ(mem::ReadWord(0x2000, 0xFFFF), 0xA1B2);
}

// A dump replaces the megabyte: a short one fills the start and leaves the
// rest zero, a long one (emulators also dump the area above 1 MiB) is cut.
TEST_F(MemoryTest, DumpsFillTheStartAndAreCutAtOneMegabyte) {
  ScratchDir dir;
  struct Case {
    std::size_t size;
  };
  for (Case c : {Case{1000}, Case{mem::Size}, Case{mem::Size + 0x10000}}) {
    std::string image = DumpImage(c.size);
    std::string path = dir.WriteFile("dump.bin", image);
    std::string error;
    ASSERT_TRUE(mem::Start(path, error)) << error;
    std::size_t loaded = std::min<std::size_t>(c.size, mem::Size);
    EXPECT_EQ(mem::ReadByte(0, 0), static_cast<std::uint8_t>(image[0])) << c.size;
    std::uint32_t last = static_cast<std::uint32_t>(loaded - 1);
    EXPECT_EQ(mem::ReadByte(static_cast<std::uint16_t>(last >> 4), last & 15), static_cast<std::uint8_t>(image[last]))
        << c.size;
    if (loaded < mem::Size) {
      EXPECT_EQ(mem::ReadByte(0xF000, 0xFFFF), 0) << c.size;
    }
    EXPECT_EQ(mem::ReadByte(0xFFFF, 0x0010), 0) << "the area above 1 MiB is never loaded";
  }
}

// A dump that cannot be read is refused with one line naming it, and the
// machine is neutral rather than half loaded.
TEST_F(MemoryTest, UnreadableDumpIsRefusedWithOneLine) {
  ScratchDir dir;
  dir.MakeDir("folder");
  for (const std::string& path : {dir.HostPath("missing.bin"), dir.HostPath("folder")}) {
    std::string error;
    EXPECT_FALSE(mem::Start(path, error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(mem::ReadByte(mem::GetVector(0x21).segment, mem::GetVector(0x21).offset), 0xCF);
  }
}

std::atomic<int> firstCalls{0};
std::atomic<int> secondCalls{0};
void FirstHandler() { ++firstCalls; }
void SecondHandler() { ++secondCalls; }

// Native handlers get their own slots with an IRET in the handler segment;
// CallInterrupt runs exactly the one at the address and nothing elsewhere.
TEST_F(MemoryTest, CallInterruptRunsTheHandlerAtTheAddress) {
  firstCalls = secondCalls = 0;
  mem::FarPtr first = mem::RegisterHandler(FirstHandler);
  mem::FarPtr second = mem::RegisterHandler(SecondHandler);
  EXPECT_EQ(first.segment, mem::HandlerSegment);
  EXPECT_NE(first, second);
  EXPECT_EQ(mem::RegisterHandler(FirstHandler), first);
  EXPECT_EQ(mem::ReadByte(first.segment, first.offset), 0xCF);
  mem::CallInterrupt(first);
  mem::CallInterrupt(second);
  mem::CallInterrupt(second);
  mem::CallInterrupt(mem::GetVector(0x21));  // an IRET stub: nothing runs
  mem::CallInterrupt({static_cast<std::uint16_t>(first.offset + 1), first.segment});
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 2);
  // The same place under another segment:offset is the same handler.
  mem::CallInterrupt({static_cast<std::uint16_t>(first.offset + 0x10), static_cast<std::uint16_t>(first.segment - 1)});
  EXPECT_EQ(firstCalls, 2);
}

// A fresh Start forgets the native handlers of the machine before.
TEST_F(MemoryTest, StartForgetsNativeHandlers) {
  firstCalls = 0;
  mem::FarPtr first = mem::RegisterHandler(FirstHandler);
  std::string error;
  ASSERT_TRUE(mem::Start("", error));
  mem::CallInterrupt(first);
  EXPECT_EQ(firstCalls, 0);
}

std::atomic<int> nestedReads{0};
void ReadingHandler() {
  // Interrupt code uses the memory while the tick holds it.
  if (mem::ReadWord(0, 0x84) == 0x1111) ++nestedReads;
}

// Tick runs the INT 1Ch vector's handler once, and that handler may use the
// accessors without deadlocking.
TEST_F(MemoryTest, TickCallsTheTimerVectorWhoseHandlerMayUseMemory) {
  nestedReads = 0;
  mem::WriteWord(0, 0x84, 0x1111);
  mem::SetVector(0x1C, mem::RegisterHandler(ReadingHandler));
  mem::Tick();
  mem::Tick();
  EXPECT_EQ(nestedReads, 2);
}

// The host timer calls INT 1Ch on its own; holding the memory keeps the
// tick out (interrupts disabled); StopTimer ends the calls for good.
TEST_F(MemoryTest, HostTimerTicksExceptWhileMemoryIsHeld) {
  firstCalls = 0;
  mem::SetVector(0x1C, mem::RegisterHandler(FirstHandler));
  mem::StartTimer();
  mem::StartTimer();  // a second start keeps the one timer
  EXPECT_TRUE(mem::TimerRunning());
  EXPECT_TRUE(WaitFor([] { return firstCalls >= 3; }));
  {
    mem::Lock held;
    int before = firstCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(firstCalls, before);
  }
  int released = firstCalls;
  EXPECT_TRUE(WaitFor([&] { return firstCalls > released; }));
  mem::StopTimer();
  EXPECT_FALSE(mem::TimerRunning());
  int stopped = firstCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(firstCalls, stopped);
  mem::Stop();
  mem::Stop();  // stopping twice is harmless
}

}  // namespace
