// Fuzz target for the image reader: the input bytes are a disk image. The
// target mounts it as an image drive, lists the whole tree (depth bounded),
// reads every file in odd-sized pieces and reads the system sectors. Any
// crash, hang, sanitizer report or read outside the input is a fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/drives/image_drive.h"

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
  file->ReadAt(size / 2, buffer, 100, done);  // a step backwards restarts the chain walk
}

void Walk(dos::Drive& drive, const std::string& dir, int depth) {
  std::vector<dos::DirEntry> entries;
  if (depth > MaxDepth || drive.ListDirectory(dir, entries) != dos::err::None) return;
  if (entries.size() > MaxEntriesPerDirectory) entries.resize(MaxEntriesPerDirectory);
  for (const dos::DirEntry& e : entries) {
    std::string name(e.name.View());
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) continue;
    std::string path = (dir == "\\" ? dir : dir + "\\") + name;
    dos::DirEntry stat;
    drive.Stat(path, stat);
    if (e.attr & dos::attr::Directory)
      Walk(drive, path, depth + 1);
    else
      ReadFile(drive, path);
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
  if (drive->CheckReady() == dos::err::None) Walk(*drive, "\\", 0);
  return 0;
}
