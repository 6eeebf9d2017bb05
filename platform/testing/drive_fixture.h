// SPDX-License-Identifier: MIT
#pragma once
// Drives for tests built from a short description, and the kinds of drive
// the DOS contract suite runs over. A kind turns the description into
// something to map as a drive letter: a host folder, a disk image.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/scratch.h"

namespace platform::testing {

/// One entry of a test drive. path is in DOS form below the root
/// ("UTIL\\X.EXE"); folders are listed before what they hold.
struct FixtureEntry {
  std::string path;
  std::string content;  ///< files only
  bool directory = false;
  /// DOS attributes: files default to archive, folders to none (the
  /// directory bit is implied).
  std::uint8_t attr = 0x20;
  /// Packed DOS date << 16 | time of the entry (even seconds).
  std::uint32_t packedTime = 0x16672CA4;  // 7 March 1991, 05:37:08
};
using Fixture = std::vector<FixtureEntry>;

/// A file and a folder entry, for tables.
FixtureEntry File(std::string path, std::string content, std::uint8_t attr = 0x20);
FixtureEntry Folder(std::string path, std::uint8_t attr = 0);

/// One kind of drive: it builds the fixture below a scratch folder and says
/// which host path to map.
struct DriveKind {
  const char* name;
  /// False for read-only kinds (writes fail as on a write-protected disk).
  bool writable;
  /// Makes the fixture under dir; returns the host path to map.
  std::string (*build)(const ScratchDir& dir, const Fixture& fixture);
  /// Runs once the platform has started on the drive (a folder gives its
  /// entries their DOS attributes through the DOS layer here).
  void (*afterStart)(char letter, const Fixture& fixture);
};

/// The host-folder kind.
const DriveKind& FolderDriveKind();

class FakeHostFs;
/// The folder drive over an in-memory host (platform/testing/fake_host_fs.h):
/// the fixture lives in the fake, below a host path that does not exist on
/// the real host, so a host call that bypassed the seam would fail.
const DriveKind& FakeFolderDriveKind();
/// The fake behind the latest drive of FakeFolderDriveKind, and the host
/// path of that drive's root in it.
FakeHostFs& CurrentFakeHost();
const std::string& CurrentFakeRoot();

/// Builds the fixture with kind, maps it as letter (C: unless told) and
/// starts the platform with that drive's root current.
void StartOnFixture(const DriveKind& kind, const ScratchDir& dir, const Fixture& fixture, char letter = 'C');

/// The whole content of a file read through the DOS layer, or "<error N>"
/// with the DOS error of its open.
std::string ReadAll(std::string_view name);

}  // namespace platform::testing
