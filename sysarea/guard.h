#pragma once
// The resident-virus guard: bypasses a resident program whose INT 21h
// handler sits at offset 750 by restoring four vectors on every timer tick.

namespace sysarea {

/// Start-up step: installs the timer-tick handler and its exit procedure
/// only when the INT 21h vector's offset is 750.
void InstallResidentGuard();

}  // namespace sysarea
