// SPDX-License-Identifier: MIT
// The trojan marker check: changing into the marker directory is the test.
// Entering it makes C: current and moves C:'s own current directory, so both
// the current drive's directory and C:'s are put back afterwards.

#include "sysarea/trojan.h"

#include "platform/dos/dos.h"
#include "platform/text/pstring.h"

namespace sysarea {
namespace {
constexpr std::uint8_t DriveC = 3;  // as GetCurrentDir counts: 1 = A:
}

bool CheckTrojanMarker() {
  std::uint8_t startDrive = dos::CurrentDrive();
  Text startDirectory;
  dos::Error startKnown = dos::GetCurrentDir(0, startDirectory);
  Text directoryOfC;
  dos::Error cKnown = dos::GetCurrentDir(DriveC, directoryOfC);

  bool found = dos::ChangeDir(TrojanMarkerPath) == dos::err::None;

  // Errors of the way back are read and discarded: the check has its answer.
  if (found && cKnown == dos::err::None) dos::ChangeDir(directoryOfC);
  if (startKnown == dos::err::None) dos::ChangeDir(startDirectory);
  if (dos::CurrentDrive() != startDrive) dos::SelectDrive(startDrive);
  return found;
}

}  // namespace sysarea
