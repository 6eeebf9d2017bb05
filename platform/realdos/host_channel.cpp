// SPDX-License-Identifier: MIT
// The host's error channel and the drives' failure note on a real DOS:
// there is no host behind the DOS services, so nothing is ever noted and
// nothing is reported beyond what the program writes itself (the DOS error
// and the exit code tell the whole story).

#include "platform/dos/host_errors.h"
#include "platform/runtime/failure_note.h"

namespace dos::host {

bool FailureNotedSince(unsigned) { return false; }

}  // namespace dos::host

namespace host_errors {

unsigned Watch() { return 0; }
void ReportItem(std::string_view, std::string_view, unsigned) {}
void ReportMessage(std::string_view, std::string_view) {}

}  // namespace host_errors
