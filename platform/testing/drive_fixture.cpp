// SPDX-License-Identifier: MIT
// Test drives from descriptions: the host-folder kind.
#include "platform/testing/drive_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"
#include "platform/drives/folder_drive.h"
#include "platform/testing/fake_host_fs.h"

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

// The fake of the drive now mapped, and the one before it: the platform
// drops the older drive only when it starts again, after the next build.
struct FakeHosts {
  std::unique_ptr<FakeHostFs> current;
  std::unique_ptr<FakeHostFs> previous;
  std::string root;
};

// Never destroyed: a drive still mapped when the test program ends may
// close its files through the fake after other statics are gone.
FakeHosts& Fakes() {
  static FakeHosts* fakes = new FakeHosts;
  return *fakes;
}

// The fixture goes into a fresh fake; the platform starts on the (empty)
// scratch folder and gets the fake drive once it runs.
std::string BuildFake(const ScratchDir& dir, const Fixture& fixture) {
  FakeHosts& fakes = Fakes();
  fakes.previous = std::move(fakes.current);
  fakes.current = std::make_unique<FakeHostFs>();
  fakes.root = dir.HostPath("fake-drive");
  FakeHostFs& fs = *fakes.current;
  fs.MakeDir(fakes.root);
  for (const FixtureEntry& e : fixture) {
    std::string path = fakes.root + "/" + HostRelative(e.path);
    if (e.directory) fs.MakeDir(path);
    else fs.WriteFile(path, e.content);
  }
  for (auto it = fixture.rbegin(); it != fixture.rend(); ++it)
    fs.SetModified(fakes.root + "/" + HostRelative(it->path), dos::host::UnpackToHostTime(it->packedTime));
  return dir.Path();
}

void InstallFake(char letter, const Fixture& fixture) {
  FakeHosts& fakes = Fakes();
  dos::host::InstallDrive(static_cast<std::uint8_t>(letter - 'A'), fakes.root,
                          dos::MakeFolderDriveOn(*fakes.current, fakes.root));
  ApplyAttributes(letter, fixture);
}

}  // namespace

FakeHostFs& CurrentFakeHost() { return *Fakes().current; }
const std::string& CurrentFakeRoot() { return Fakes().root; }

const DriveKind& FakeFolderDriveKind() {
  static const DriveKind kind{"FakeFolder", true, BuildFake, InstallFake};
  return kind;
}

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
