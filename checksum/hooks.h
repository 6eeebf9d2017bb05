// SPDX-License-Identifier: MIT
#pragma once
// Every place where a test puts its own code into a torvek run, in one
// record: the checksum utility's country source and console query, and the
// error output. Each module keeps its own part (checksum::Hooks(),
// common::Hooks()); this record names them together and resets them together.

#include "checksum/checksum.h"
#include "common/errout.h"

namespace checksum {

struct ProgramHooks {
  ChecksumHooks& checksum;
  common::OutputHooks& output;
};

/// The program's hooks as they are in force now.
ProgramHooks ProgramHooksInUse();
/// Puts every hook of the program back to the program's own (torvek puts
/// its standard-output writer in place again when it runs).
void ResetProgramHooks();

}  // namespace checksum
