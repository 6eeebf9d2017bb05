// SPDX-License-Identifier: MIT
#include "checksum/hooks.h"

namespace checksum {

ProgramHooks ProgramHooksInUse() { return {Hooks(), common::Hooks()}; }

void ResetProgramHooks() {
  ResetHooks();
  common::ResetHooks();
}

}  // namespace checksum
