// SPDX-License-Identifier: MIT
// Reading ahead in worker threads changes nothing a program reads: a scan's
// chunk loop (31,743 bytes, 24 back) and its other reads (the header again,
// a seek to the tail) give the file's bytes for files around every block
// edge; a write through another handle is seen by the next read; a closed
// file never feeds the next file opened; a forked child reads on its own.
#include "platform/drives/read_pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dos/dos.h"
#include "platform/testing/scratch.h"

namespace {

using dos::pipeline::BlockCount;
using dos::pipeline::BlockSize;
using dos::pipeline::MinimumFileSize;
using platform::testing::ScratchDir;

constexpr std::uint16_t Chunk = 31743, Overlap = 24;

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::uint16_t OpenForReading(const std::string& name) {
  std::uint16_t handle = 0;
  EXPECT_EQ(dos::Open("C:\\" + name, 0, handle), dos::err::None);
  return handle;
}

// Reads at the current position; the bytes read.
std::string ReadPart(std::uint16_t handle, std::uint16_t count) {
  std::string buffer(count, '\0');
  std::uint16_t done = 0;
  EXPECT_EQ(dos::Read(handle, buffer.data(), count, done), dos::err::None);
  buffer.resize(done);
  return buffer;
}

std::int32_t SeekTo(std::uint16_t handle, std::int32_t offset, std::uint8_t whence = 0) {
  std::int32_t position = 0;
  EXPECT_EQ(dos::Seek(handle, offset, whence, position), dos::err::None);
  return position;
}

// The scan's loop: a chunk, a step back, the next; between chunks the first
// two bytes again (the header check), the position kept. Gives back the
// file's bytes as the chunks saw them, overlaps removed.
std::string ReadLikeAScan(std::uint16_t handle) {
  std::string seen;
  for (;;) {
    const std::string chunk = ReadPart(handle, Chunk);
    if (seen.empty()) {
      seen = chunk;
    } else {
      EXPECT_EQ(seen.compare(seen.size() - Overlap, Overlap, chunk, 0, Overlap), 0) << "the overlap differs";
      seen.append(chunk, Overlap, std::string::npos);
    }
    if (chunk.size() < Chunk) return seen;
    const std::int32_t at = SeekTo(handle, 0, 1);
    SeekTo(handle, 0);
    EXPECT_EQ(ReadPart(handle, 2), seen.substr(0, 2));
    SeekTo(handle, at - Overlap);
  }
}

// The scan's loop through ReadLent: each chunk's bytes where the drive lent
// them. Gives back the file's bytes as the chunks saw them, overlaps
// removed, and counts the chunks lent in place rather than copied.
std::string ReadLentLikeAScan(std::uint16_t handle, int& lent) {
  std::string seen;
  std::string buffer(Chunk, '\0');
  for (;;) {
    const std::uint8_t* data = nullptr;
    std::uint16_t done = 0;
    EXPECT_EQ(dos::ReadLent(handle, buffer.data(), Chunk, data, done), dos::err::None);
    if (data != reinterpret_cast<const std::uint8_t*>(buffer.data())) ++lent;
    const std::string chunk(reinterpret_cast<const char*>(data), done);
    if (seen.empty()) {
      seen = chunk;
    } else {
      EXPECT_EQ(seen.compare(seen.size() - Overlap, Overlap, chunk, 0, Overlap), 0) << "the overlap differs";
      seen.append(chunk, Overlap, std::string::npos);
    }
    if (chunk.size() < Chunk) return seen;
    SeekTo(handle, -Overlap, 1);
  }
}

class ReadPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dos::pipeline::WorkerCountForTest() == 0) GTEST_SKIP() << "a single processor: reads go straight to the host";
  }
  ScratchDir dir;
};

TEST_F(ReadPipeline, ChunkedReadsGiveTheFileAroundEveryBlockEdge) {
  const std::size_t window = std::size_t{BlockSize} * BlockCount;
  const std::size_t sizes[] = {MinimumFileSize - 1, MinimumFileSize, BlockSize - 1, BlockSize,      BlockSize + 1,
                               window - Overlap,    window,          window + 1,    window + Chunk, 3 * window + 7};
  unsigned seed = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size, ++seed);
    dir.WriteFile("F" + std::to_string(seed) + ".BIN", bytes);
  }
  platform::testing::StartWithDriveC(dir);
  const std::uint64_t before = dos::pipeline::BlocksFilledForTest();
  seed = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "F" + std::to_string(++seed) + ".BIN";
    const std::uint16_t handle = OpenForReading(name);
    EXPECT_TRUE(ReadLikeAScan(handle) == Pattern(size, seed));
    // The tail of the file after it, as the tail-only search reads it.
    const std::int32_t tail = static_cast<std::int32_t>(size > 4096 ? size - 4096 : 0);
    SeekTo(handle, tail);
    EXPECT_TRUE(ReadPart(handle, 4096) == Pattern(size, seed).substr(static_cast<std::size_t>(tail)));
    dos::Close(handle);
  }
  EXPECT_GT(dos::pipeline::BlocksFilledForTest(), before) << "no read went through the workers";
}

// Chunks lent in place hold the file's bytes, also across block edges and
// the ring's wrap (where they are copied), and at the end of files of every
// size around a block; a file read ahead lends most of its chunks.
TEST_F(ReadPipeline, LentChunksGiveTheFileAroundEveryBlockEdge) {
  const std::size_t window = std::size_t{BlockSize} * BlockCount;
  const std::size_t sizes[] = {MinimumFileSize - 1, BlockSize - 1, BlockSize + 1,
                               window - Overlap,    window + 1,    2 * window + Chunk};
  unsigned seed = 100;
  for (std::size_t size : sizes) {
    ++seed;
    dir.WriteFile("L" + std::to_string(seed) + ".BIN", Pattern(size, seed));
  }
  platform::testing::StartWithDriveC(dir);
  seed = 100;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "L" + std::to_string(++seed) + ".BIN";
    const std::uint16_t handle = OpenForReading(name);
    int lent = 0;
    EXPECT_TRUE(ReadLentLikeAScan(handle, lent) == Pattern(size, seed));
    const int chunks = static_cast<int>(size / (Chunk - Overlap)) + 1;
    if (size >= window) {
      EXPECT_GT(lent, chunks / 2) << "few chunks were lent of " << chunks;
    }
    if (size < MinimumFileSize) {
      EXPECT_EQ(lent, 0) << "a file too small to read ahead is read into the buffer";
    }
    dos::Close(handle);
  }
}

// A seek ahead past the blocks read ahead, and back to the start: each read
// gives the bytes at its position.
TEST_F(ReadPipeline, SeeksAheadAndBackGiveTheBytesThere) {
  const std::size_t size = 5u << 20;
  const std::string bytes = Pattern(size, 7);
  dir.WriteFile("BIG.BIN", bytes);
  platform::testing::StartWithDriveC(dir);
  const std::uint16_t handle = OpenForReading("BIG.BIN");
  const std::int32_t positions[] = {0, 40000, 3000000, 0, 200000, 199990, 5242000, 1048576, 1048575};
  for (std::int32_t position : positions) {
    SCOPED_TRACE(position);
    SeekTo(handle, position);
    EXPECT_TRUE(ReadPart(handle, Chunk) == bytes.substr(static_cast<std::size_t>(position), Chunk));
  }
  dos::Close(handle);
}

// Bytes written through another handle while the file is read ahead are
// what the reader gets next, as is a file cut short by a new create.
TEST_F(ReadPipeline, WritesThroughAnotherHandleAreRead) {
  const std::size_t size = 2u << 20;
  std::string bytes = Pattern(size, 9);
  dir.WriteFile("DATA.BIN", bytes);
  platform::testing::StartWithDriveC(dir);
  const std::uint16_t reader = OpenForReading("DATA.BIN");
  EXPECT_TRUE(ReadPart(reader, Chunk) == bytes.substr(0, Chunk));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the workers fill what they can

  std::uint16_t writer = 0;
  ASSERT_EQ(dos::Open("C:\\DATA.BIN", 2, writer), dos::err::None);
  SeekTo(writer, 300000);
  const std::string patch(5000, 'W');
  std::uint16_t written = 0;
  ASSERT_EQ(dos::Write(writer, patch.data(), static_cast<std::uint16_t>(patch.size()), written), dos::err::None);
  bytes.replace(300000, patch.size(), patch);
  dos::Close(writer);

  SeekTo(reader, 290000);
  EXPECT_TRUE(ReadPart(reader, Chunk) == bytes.substr(290000, Chunk));
  dos::Close(reader);
}

// Files opened and closed in turn, each left after its first chunk or read
// to the end: the next file's reads never show bytes of the one before,
// although it gets the same host descriptor number.
TEST_F(ReadPipeline, AClosedFileNeverFeedsTheNext) {
  const std::size_t size = 1536u << 10;
  for (char letter : {'A', 'B', 'C', 'D'}) dir.WriteFile(std::string(1, letter) + ".BIN", std::string(size, letter));
  platform::testing::StartWithDriveC(dir);
  for (int round = 0; round < 3; ++round) {
    for (char letter : {'A', 'B', 'C', 'D'}) {
      SCOPED_TRACE(std::string(1, letter) + " round " + std::to_string(round));
      const std::uint16_t handle = OpenForReading(std::string(1, letter) + ".BIN");
      std::string seen = ReadPart(handle, Chunk);
      if ((letter + round) % 2 == 0) seen = ReadLikeAScan(handle);
      EXPECT_EQ(seen.find_first_not_of(letter), std::string::npos);
      dos::Close(handle);
    }
  }
}

// A child forked while the parent reads ahead has none of its threads: its
// reads must neither wait for them nor see the parent's blocks.
TEST_F(ReadPipeline, AForkedChildReadsOnItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded process";
#endif
  const std::size_t size = 3u << 20;
  const std::string first = Pattern(size, 11), second = Pattern(size, 12);
  dir.WriteFile("ONE.BIN", first);
  dir.WriteFile("TWO.BIN", second);
  platform::testing::StartWithDriveC(dir);
  const std::uint16_t handle = OpenForReading("ONE.BIN");
  ASSERT_TRUE(ReadPart(handle, Chunk) == first.substr(0, Chunk));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SeekTo(handle, 100000);
    bool same = ReadPart(handle, Chunk) == first.substr(100000, Chunk);
    const std::uint16_t other = OpenForReading("TWO.BIN");
    same = same && ReadLikeAScan(other) == second;
    std::_Exit(same ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  for (int wait = 0; wait < 300 && ended == 0; ++wait) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  SeekTo(handle, 0);
  EXPECT_TRUE(ReadLikeAScan(handle) == first);
  dos::Close(handle);
}

// DOS_READ_AHEAD_THREADS sets the number of threads (at most 3, and never
// more than the processors but one); a value that is no number leaves the
// default. Each case in a child of its own, where the threads start afresh.
TEST(ReadPipelineThreads, TheEnvironmentSetsTheirNumber) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded process";
#endif
  const int byDefault = dos::pipeline::WorkerCountForTest();
  cpu_set_t set;
  CPU_ZERO(&set);
  const int spare = ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(0, CPU_COUNT(&set) - 1) : 0;
  struct Case {
    const char* value;
    int workers;
  } cases[] = {{"0", 0}, {"2", std::min(2, spare)}, {"9", std::min(3, spare)}, {"two", byDefault}, {"-1", byDefault}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("DOS_READ_AHEAD_THREADS", c.value, 1);
      std::_Exit(dos::pipeline::WorkerCountForTest());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.workers);
  }
}

}  // namespace
