// SPDX-License-Identifier: MIT
#pragma once
// The resident-virus guard: bypasses a resident program whose INT 21h
// handler sits at offset 750 by restoring four vectors on every timer tick.

#include "platform/machine/memory.h"

namespace sysarea {

/// Start-up step: only when the INT 21h vector's offset word (0000:0084h) is
/// 750, sets INT 1Ch to GuardTick (chaining to the INT 1Ch found), installs
/// RemoveResidentGuard in the exit chain and starts the host timer.
void InstallResidentGuard();

/// The INT 1Ch handler: while INT 21h still points at offset 750 of segment
/// S, copies the INT 21h, 13h, 27h and 40h vectors saved in S back into the
/// vector table; then, always, calls the INT 1Ch handler found at install.
void GuardTick();

/// The exit procedure: sets INT 1Ch back to the vector found at install and
/// stops the host timer.
void RemoveResidentGuard();

/// The far address GuardTick was registered at (its slot holds GuardChain
/// at +1 and GuardBusy at +5); {0, 0} before the first install.
mem::FarPtr GuardAddress();

}  // namespace sysarea
