// SPDX-License-Identifier: MIT
// Reading ahead: a hinted file reaches the page cache, hints that cannot be
// followed (no such file, a FIFO, a folder, a name too long) neither block
// nor fail, and a directory walk through the DOS layer hints the files it is
// about to find, not its folders.
#include "platform/drives/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

// Whether the page holding offset is in the page cache. Asked of mincore:
// a read that must not wait (RWF_NOWAIT) would itself start the host's
// read-ahead of a page that is not.
bool Cached(const std::string& path, off_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, offset / page * page);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  const bool cached = ::mincore(map, static_cast<std::size_t>(page), &resident) == 0 && (resident & 1);
  ::munmap(map, static_cast<std::size_t>(page));
  return cached;
}

// Drops a file's pages from the page cache; false when the file system
// keeps them anyway (tmpfs, a file still being written back).
bool Evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return !Cached(path, 0);
}

TEST(ReadAhead, HintedFileReachesThePageCache) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("BIG.BIN", std::string(1 << 20, 'x'));
  if (!Evict(path)) GTEST_SKIP() << "the file system of " << dir.Path() << " keeps its pages cached";
  dos::readahead::Hint(path.c_str());
  dos::readahead::WaitForIdleForTest();
  // The thread only starts the reads; give the disk a moment to finish.
  for (int wait = 0; wait < 200 && !(Cached(path, 0) && Cached(path, (1 << 20) - 1)); ++wait) ::usleep(10000);
  EXPECT_TRUE(Cached(path, 0));
  EXPECT_TRUE(Cached(path, (1 << 20) - 1));
}

TEST(ReadAhead, HintsThatCannotBeFollowedAreDropped) {
  ScratchDir dir;
  const std::string fifo = dir.HostPath("PIPE");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.MakeDir("SUB");
  const std::uint64_t before = dos::readahead::HandledForTest();
  dos::readahead::Hint(fifo.c_str());  // opening it for reading must not wait for a writer
  dos::readahead::Hint(dir.HostPath("SUB").c_str());
  dos::readahead::Hint(dir.HostPath("MISSING.BIN").c_str());
  dos::readahead::Hint("");
  dos::readahead::Hint(std::string(5000, 'a').c_str());  // longer than a slot: dropped at once
  dos::readahead::WaitForIdleForTest();
  EXPECT_EQ(dos::readahead::HandledForTest() - before, 4u);
}

// More hints than the queue holds, faster than the thread takes them: the
// surplus is dropped, nothing waits, and the queue works on afterwards.
TEST(ReadAhead, AFullQueueDropsHints) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("A.BIN", "abc");
  const std::uint64_t before = dos::readahead::HandledForTest();
  for (int k = 0; k < 1000; ++k) dos::readahead::Hint(path.c_str());
  dos::readahead::WaitForIdleForTest();
  const std::uint64_t handled = dos::readahead::HandledForTest() - before;
  EXPECT_GE(handled, 1u);
  EXPECT_LE(handled, 1000u);
  dos::readahead::Hint(path.c_str());
  dos::readahead::WaitForIdleForTest();
  EXPECT_EQ(dos::readahead::HandledForTest() - before, handled + 1);
}

// A folder hint reads ahead the folder's first files by name, ASCII case
// ignored as DOS lists them, and no more; a link to a folder is not
// followed.
TEST(ReadAhead, FolderHintReadsItsFirstFilesByName) {
  ScratchDir dir;
  std::vector<std::string> files;  // in DOS order
  for (int k = 0; k < dos::readahead::FolderFiles + 6; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, k % 2 ? "F%02d" : "f%02d", k);
    files.push_back(dir.WriteFile("SUB/" + std::string(name), std::string(20000, 'x')));
  }
  dir.MakeDir("SUB/INNER");
  ASSERT_EQ(::symlink(dir.HostPath("SUB").c_str(), dir.HostPath("LINK").c_str()), 0);
  for (const std::string& f : files)
    if (!Evict(f)) GTEST_SKIP() << "the file system of " << dir.Path() << " keeps its pages cached";
  dos::readahead::HintFolder(dir.HostPath("LINK").c_str());
  dos::readahead::WaitForIdleForTest();
  dos::readahead::HintFolder(dir.HostPath("SUB").c_str());
  dos::readahead::WaitForIdleForTest();
  const auto hinted = files.begin() + dos::readahead::FolderFiles;
  for (int wait = 0; wait < 200 && !std::all_of(files.begin(), hinted, [](auto& f) { return Cached(f, 0); }); ++wait)
    ::usleep(10000);
  for (auto f = files.begin(); f != files.end(); ++f) EXPECT_EQ(Cached(*f, 0), f < hinted) << *f;
}

// A walk of a folder with find first / next hints its files; folders are
// skipped. A search for files only also hints the folder a walk enters
// next once the window passes its last file.
TEST(ReadAhead, DirectoryWalkHintsItsFiles) {
  ScratchDir dir;
  dir.WriteFile("A.COM", "first");
  dir.WriteFile("B.EXE", "second");
  dir.MakeDir("SUB");
  dir.WriteFile("C.SYS", "third");
  // A folder drive hints only names of a listing it trusts, one taken well
  // after the folder last changed.
  ::usleep(150000);
  platform::testing::StartWithDriveC(dir);
  dos::readahead::WaitForIdleForTest();
  const std::uint64_t before = dos::readahead::HandledForTest();
  dos::SearchRec rec;
  int found = 0;
  for (dos::Error e = dos::FindFirst("C:\\*.*", 0x10, rec); e == dos::err::None; e = dos::FindNext(rec)) ++found;
  EXPECT_EQ(found, 4);
  dos::readahead::WaitForIdleForTest();
  EXPECT_EQ(dos::readahead::HandledForTest() - before, 3u);
  found = 0;
  for (dos::Error e = dos::FindFirst("C:\\*.*", 0x27, rec); e == dos::err::None; e = dos::FindNext(rec)) ++found;
  EXPECT_EQ(found, 3);
  dos::readahead::WaitForIdleForTest();
  EXPECT_EQ(dos::readahead::HandledForTest() - before, 3u + 3u + 1u);
}

}  // namespace
