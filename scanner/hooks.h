// SPDX-License-Identifier: MIT
#pragma once
// Every place where a test puts its own code into a zentrova run, in one
// record: the file scan's choices, the walk's scan of one file, the
// system-area ports and the error output. Each module keeps its own part
// (detect::Hooks(), scanner::Hooks(), sysarea::Ports(), common::Hooks());
// this record names them together and resets them together.

#include "common/errout.h"
#include "detect/filescan.h"
#include "scanner/traversal.h"
#include "sysarea/ports.h"

namespace scanner {

struct ProgramHooks {
  detect::ScanHooks& scan;
  WalkHooks& walk;
  sysarea::SystemPorts& ports;
  common::OutputHooks& output;
};

/// The program's hooks as they are in force now.
ProgramHooks ProgramHooksInUse();
/// Puts every hook of the program back to the program's own.
void ResetProgramHooks();

}  // namespace scanner
