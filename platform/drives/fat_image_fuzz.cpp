// SPDX-License-Identifier: MIT
// Fuzz target for the image reader: the input bytes are a disk image. The
// target mounts it as an image drive, lists the whole tree (depth bounded),
// reads files in odd-sized pieces and reads the system sectors. Any crash,
// hang, sanitizer report or read outside the input is a fault, and so is
// any of these broken promises:
//   - a listed name is a valid DOS name ("." and ".." only as the first two
//     entries of a subdirectory; a volume label is text), never one with
//     "\" or a second dot, and Stat finds every listed name as listed;
//   - no listing holds more than 65,536 entries;
//   - the work of one call is bounded by the disk's own size: a listing at
//     depth d reads at most (2d + 1) directory walks of at most 4,097
//     sectors each (the path's look-ups and the listing itself; each walk
//     reads every cluster of its directory once, loops or not), a file read
//     of n bytes at most 2 * (n / 512 + 2) sectors.
// Listings are walked whole, however long; only the first entries of each
// are looked up and read, and only so many directories per input, so that
// a long directory or a wide tree costs linear time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/drives/fat_image.h"
#include "platform/drives/image_drive.h"
#include "platform/text/shortname.h"

namespace {

constexpr int MaxDepth = 12;
constexpr std::size_t EntriesVisitedPerDirectory = 64;
constexpr int MaxDirectories = 256;  // per input, so a wide tree keeps an input fast
constexpr std::uint64_t SectorsPerWalk = fat::MaxDirectoryEntries / 16 + 1;

void Require(bool promise) {
  if (!promise) std::abort();
}

struct Work {
  dos::Drive& drive;
  int directoriesLeft = MaxDirectories;
  std::uint64_t mark = 0;
  void Start() { mark = dos::ImageSectorsRead(drive); }
  std::uint64_t Since() const { return dos::ImageSectorsRead(drive) - mark; }
};

void ReadFile(Work& work, const std::string& path, const dos::DirEntry& listed) {
  dos::Drive& drive = work.drive;
  std::unique_ptr<dos::DriveFile> file;
  if (drive.OpenFile(path, 0, file) != dos::err::None) return;
  std::uint32_t size = 0, packed = 0;
  file->Size(size);
  file->GetTime(packed);
  Require(size == listed.size);
  static std::uint8_t buffer[3000];
  std::uint32_t position = 0, done = 0;
  for (;;) {
    work.Start();
    const bool failed = file->ReadAt(position, buffer, sizeof buffer, done) != dos::err::None;
    Require(work.Since() <= 2 * (sizeof buffer / 512 + 2));
    position += done;
    if (failed || done < sizeof buffer) break;
  }
  Require(position <= size);
  work.Start();
  file->ReadAt(size / 2, buffer, 100, done);  // a step backwards restarts the chain walk
  Require(work.Since() <= 2 * (100 / 512 + 2));
}

bool ValidListedName(const dos::DirEntry& e, std::size_t index, bool root) {
  if (e.attr & dos::attr::VolumeId) return true;
  const std::string_view name = e.name.View();
  if (name == ".") return !root && index == 0;
  if (name == "..") return !root && index == 1;
  return dos::shortname::IsValid83(name);
}

void Walk(Work& work, const std::string& dir, int depth) {
  dos::Drive& drive = work.drive;
  std::vector<dos::DirEntry> entries;
  if (depth > MaxDepth || work.directoriesLeft-- <= 0) return;
  work.Start();
  const bool listed = drive.ListDirectory(dir, entries) == dos::err::None;
  Require(work.Since() <=
          (2 * static_cast<std::uint64_t>(depth) + 1) * SectorsPerWalk + static_cast<std::uint64_t>(depth));
  if (!listed) return;
  Require(entries.size() <= fat::MaxDirectoryEntries);
  for (std::size_t k = 0; k < entries.size(); ++k) Require(ValidListedName(entries[k], k, depth == 0));
  for (std::size_t k = 0; k < entries.size() && k < EntriesVisitedPerDirectory; ++k) {
    const dos::DirEntry& e = entries[k];
    const std::string name(e.name.View());
    if (name == "." || name == ".." || (e.attr & dos::attr::VolumeId)) continue;
    const std::string path = (dir == "\\" ? dir : dir + "\\") + name;
    dos::DirEntry stat;
    Require(drive.Stat(path, stat) == dos::err::None);
    Require(stat.name == e.name && stat.attr == e.attr && stat.size == e.size);
    if (e.attr & dos::attr::Directory) Walk(work, path, depth + 1);
    else ReadFile(work, path, e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto drive = dos::MakeImageDriveFromBytes(std::span<const std::uint8_t>(data, size));
  std::uint8_t sector[2 * 512];
  drive->ReadSectors(0, 2, sector);
  drive->MediaByte();
  if (drive->IsHardDiskImage()) {
    drive->ReadPhysical(0, 0, 1, sector);
    drive->ReadPhysical(0, 1, 1, sector);
  }
  Work work{*drive};
  if (drive->CheckReady() == dos::err::None) Walk(work, "\\", 0);
  return 0;
}
