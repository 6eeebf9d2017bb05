// Test drives from descriptions: the host-folder kind.
#include "platform/testing/drive_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"

namespace platform::testing {
namespace {

std::string HostRelative(const std::string& dosPath) {
  std::string out = dosPath;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

void SetHostTime(const std::string& hostPath, std::uint32_t packed) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = dos::host::UnpackToHostTime(packed);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, hostPath.c_str(), times, 0);
}

std::string BuildFolder(const ScratchDir& dir, const Fixture& fixture) {
  std::string root = dir.HostPath("drive");
  dir.MakeDir("drive");
  for (const FixtureEntry& e : fixture) {
    std::string relative = "drive/" + HostRelative(e.path);
    if (e.directory) dir.MakeDir(relative);
    else dir.WriteFile(relative, e.content);
  }
  // Times last: filling a folder changes its own time.
  for (auto it = fixture.rbegin(); it != fixture.rend(); ++it)
    SetHostTime(dir.HostPath("drive/" + HostRelative(it->path)), it->packedTime);
  return root;
}

void ApplyAttributes(char letter, const Fixture& fixture) {
  for (const FixtureEntry& e : fixture) {
    std::uint8_t plain = e.directory ? 0 : dos::attr::Archive;
    if (e.attr == plain) continue;
    std::string name = std::string(1, letter) + ":\\" + e.path;
    EXPECT_EQ(dos::SetAttributes(name, e.attr), dos::err::None) << name;
  }
}

}  // namespace

FixtureEntry File(std::string path, std::string content, std::uint8_t attr) {
  FixtureEntry e;
  e.path = std::move(path);
  e.content = std::move(content);
  e.attr = attr;
  return e;
}

FixtureEntry Folder(std::string path, std::uint8_t attr) {
  FixtureEntry e;
  e.path = std::move(path);
  e.directory = true;
  e.attr = attr;
  return e;
}

const DriveKind& FolderDriveKind() {
  static const DriveKind kind{"Folder", true, BuildFolder, ApplyAttributes};
  return kind;
}

void StartOnFixture(const DriveKind& kind, const ScratchDir& dir, const Fixture& fixture, char letter) {
  std::string mapped = kind.build(dir, fixture);
  platform::Config config;
  config.drives = std::string(1, letter) + "=" + mapped;
  config.hostCurrentDir = mapped;
  StartForTest(config);
  if (kind.afterStart) kind.afterStart(letter, fixture);
}

std::string ReadAll(std::string_view name) {
  std::uint16_t h = 0;
  if (dos::Error e = dos::Open(name, 0, h)) return "<error " + std::to_string(e) + ">";
  std::string out;
  char buffer[64];
  std::uint16_t done = 0;
  while (dos::Read(h, buffer, sizeof buffer, done) == dos::err::None && done > 0) out.append(buffer, done);
  dos::Close(h);
  return out;
}

}  // namespace platform::testing
