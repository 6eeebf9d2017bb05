// SPDX-License-Identifier: MIT
#include "scanner/hooks.h"

namespace scanner {

ProgramHooks ProgramHooksInUse() { return {detect::Hooks(), Hooks(), sysarea::Ports(), common::Hooks()}; }

void ResetProgramHooks() {
  detect::ResetHooks();
  ResetHooks();
  sysarea::RestorePorts();
  common::ResetHooks();
}

}  // namespace scanner
