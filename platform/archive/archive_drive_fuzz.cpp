// SPDX-License-Identifier: MIT
// Fuzz target for the archive drive: the input bytes are an archive file of
// any format libarchive reads. The target mounts it as an archive drive,
// lists the whole tree (depth bounded), looks every entry up and reads every
// file in odd-sized pieces, forwards and back. Any crash, hang or sanitizer
// report is a fault. The ZIP directory reader that the read-ahead threads
// use gets the same bytes, and inflates every member it finds plain; the
// walk of local headers goes over them from the file's start.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/archive_drive.h"
#include "platform/archive/zip_directory.h"

namespace {

constexpr int MaxDepth = 12;
constexpr std::size_t MaxEntriesPerDirectory = 4096;

void ReadFile(dos::Drive& drive, const std::string& path) {
  std::unique_ptr<dos::DriveFile> file;
  if (drive.OpenFile(path, 0, file) != dos::err::None) return;
  std::uint32_t size = 0, packed = 0;
  file->Size(size);
  file->GetTime(packed);
  static std::uint8_t buffer[3000];
  std::uint32_t position = 0, done = 0;
  do {
    if (file->ReadAt(position, buffer, sizeof buffer, done) != dos::err::None) break;
    position += done;
  } while (done == sizeof buffer);
  file->ReadAt(size / 2, buffer, 100, done);
}

void Walk(dos::Drive& drive, const std::string& dir, int depth) {
  std::vector<dos::DirEntry> entries;
  if (depth > MaxDepth || drive.ListDirectory(dir, entries) != dos::err::None) return;
  if (entries.size() > MaxEntriesPerDirectory) entries.resize(MaxEntriesPerDirectory);
  // Backwards too: an earlier member makes the reader start over.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const dos::DirEntry& e = entries[pass == 0 ? k : entries.size() - 1 - k];
      std::string name(e.name.View());
      if (name.empty() || name == "." || name == ".." || (e.attr & dos::attr::VolumeId)) continue;
      std::string path = (dir == "\\" ? dir : dir + "\\") + name;
      dos::DirEntry stat;
      drive.Stat(path, stat);
      if (!(e.attr & dos::attr::Directory)) ReadFile(drive, path);
      else if (pass == 0) Walk(drive, path, depth + 1);
    }
  }
}

void InflateZipMembers(int fd, std::size_t size) {
  std::vector<dos::zip::Member> members, walked;
  const bool listed = dos::zip::ReadDirectory(fd, size, members);
  dos::zip::WalkLocalHeaders(fd, size, 0, members, 4096, walked);
  if (!listed) return;
  dos::zip::Inflater inflater;
  std::vector<std::uint8_t> bytes;
  for (const dos::zip::Member& m : members)
    if (dos::zip::Plain(m, dos::MemberMemoryLimit)) inflater.Inflate(fd, m, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The drive reads a host file: the input becomes an unnamed one.
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  if (written) {
    InflateZipMembers(fd, size);
    auto drive = dos::MakeArchiveDrive("/proc/self/fd/" + std::to_string(fd));
    if (drive) {
      std::uint8_t sector[512];
      drive->ReadSectors(0, 1, sector);
      drive->MediaByte();
      std::unique_ptr<dos::DriveFile> file;
      drive->CreateFile("\\NEW.TXT", 0, file);
      if (drive->CheckReady() == dos::err::None) Walk(*drive, "\\", 0);
    }
  }
  ::close(fd);
  return 0;
}
