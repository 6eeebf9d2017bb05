// SPDX-License-Identifier: MIT
// The state the DOS services share: its one instance and its handle table's
// standard devices.
#include "platform/dos/dos_state.h"

namespace dos::detail {

namespace {
unsigned closedStandardHandles = 0;
}  // namespace

State& S() {
  static State* state = new State;
  return *state;
}

std::vector<DirEntry>& ScratchEntries() {
  static auto* entries = new std::vector<DirEntry>;
  return *entries;
}

void SetClosedHandleMask(unsigned mask) { closedStandardHandles = mask; }

void ResetHandles() {
  auto& h = S().handles;
  for (auto& slot : h) slot = HandleSlot{};
  h[StdIn].kind = closedStandardHandles & 1u ? HandleKind::Free : HandleKind::StdIn;
  h[StdOut].kind = closedStandardHandles & 2u ? HandleKind::Free : HandleKind::StdOut;
  h[StdErr].kind = closedStandardHandles & 4u ? HandleKind::Free : HandleKind::StdErr;
  h[StdAux].kind = HandleKind::Aux;
  h[StdPrn].kind = HandleKind::Prn;
}

Error CheckDrive(std::uint8_t drive, Drive*& impl) {
  if (drive >= DriveCount || !S().drives[drive].mapped) return err::InvalidDrive;
  impl = S().drives[drive].impl.get();
  if (!impl) return err::DriveNotReady;
  return impl->CheckReady();
}

}  // namespace dos::detail
