// SPDX-License-Identifier: MIT
#pragma once
// Inside the DOS services: the one state record the services and the host
// set-up share (the drive table, the handle table, the search snapshots, the
// version and country), and the few helpers every service file needs.
// Programs never include this header.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/drives/drive.h"

namespace dos::detail {

constexpr int DriveCount = 26;
constexpr int SnapshotSlots = 64;

/// One letter of the drive table.
struct DriveSlot {
  bool mapped = false;
  std::string hostPath;
  std::unique_ptr<Drive> impl;
  Text currentDir;  ///< "\" or "\UTIL\SUB"
};

enum class HandleKind { Free, StdIn, StdOut, StdErr, Aux, Prn, Nul, File };

/// One entry of the handle table.
struct HandleSlot {
  HandleKind kind = HandleKind::Free;
  std::unique_ptr<DriveFile> file;
  std::uint32_t position = 0;
  std::uint8_t access = 2;
  std::uint8_t drive = 0;
  bool raw = false;  ///< a standard stream's IOCTL raw bit: CR LF reaches the host as written
};

/// One search's copy of its directory's matching entries.
struct Snapshot {
  bool used = false;
  std::uint32_t generation = 0;
  std::uint64_t lastUse = 0;
  std::vector<DirEntry> entries;
};

/// Everything the services keep between calls.
struct State {
  std::array<DriveSlot, DriveCount> drives;
  std::uint8_t currentDrive = 2;
  std::array<HandleSlot, HandleTableSize> handles;
  std::array<Snapshot, SnapshotSlots> snapshots;
  std::uint32_t generationCounter = 0;
  std::uint64_t useClock = 0;
  std::uint16_t version = 0x0500;
  Text dosPath;
  CountryInfo country;
};

/// The state (never destroyed: the exit hook that shuts the platform down
/// may run after static objects are gone).
State& S();

/// A listing buffer reused by the calls that list a directory only to look.
std::vector<DirEntry>& ScratchEntries();

/// Empties the handle table but for the standard devices the host started
/// the program with.
void ResetHandles();
/// The standard handles (bit 0 input, 1 output, 2 error) ResetHandles leaves closed.
void SetClosedHandleMask(unsigned mask);

/// The drive of a letter, ready for use: err::InvalidDrive for an unmapped
/// letter, err::DriveNotReady (or the drive's own answer) for one that is not.
Error CheckDrive(std::uint8_t drive, Drive*& impl);

}  // namespace dos::detail
