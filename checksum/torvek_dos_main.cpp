// SPDX-License-Identifier: MIT
// TORVEK.COM: the checksum utility as a real-DOS program. The same program
// flow as the host's torvek; its DOS services are DOS's own
// (platform/realdos), so there are no host options.

#include "checksum/torvek.h"
#include "platform/realdos/realdos.h"
#include "platform/runtime/runtime.h"

extern "C" void RealDosMain() {
  rt::Run(checksum::TorvekProgram, 0, nullptr);
  // rt::Run ends the process on a real DOS.
  __builtin_unreachable();
}
