// SPDX-License-Identifier: MIT
#pragma once
// The exit chain both run-times keep (the host's and the real-DOS one):
// procedures installed with rt::InstallExitProc run last-installed first
// when the program ends. Plain C++ with no library, so the real-DOS build
// compiles it too.
#include "platform/runtime/runtime.h"

namespace rt::exit_chain {

/// Takes the last procedure installed off the chain; nullptr when none is left.
ExitProc Pop();

/// Empties the chain: a run starts with none.
void Clear();

}  // namespace rt::exit_chain
