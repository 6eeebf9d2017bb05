// SPDX-License-Identifier: MIT
#pragma once
// The run-time library's I/O check: a DOS call that fails ends the program
// with the run-time error of the same number, as a program compiled with I/O
// checking on does.

#include "platform/drives/dos_types.h"
#include "platform/runtime/runtime.h"

namespace rt {

/// Ends the program with the run-time error of error's number unless error
/// is err::None (0).
inline void CheckIo(dos::Error error) {
  if (error != dos::err::None) RunError(FromIoResult(error));
}

}  // namespace rt
