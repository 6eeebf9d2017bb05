// SPDX-License-Identifier: MIT
#pragma once
// A DOS call's outcome handed back with the failure it met. The drives note
// why a call failed (the host file and the reason) in one failure note
// (platform/runtime/failure_note.h); a caller that reports the failure
// needs the note that call made, not an earlier or a later one. Noting()
// runs the call and hands back its error together with that call's note,
// so the caller keeps no serial of its own between the call and the report:
//
//   const dos::Outcome entered = dos::Noting([&] { return dos::ChangeDir(name); });
//   if (!entered.Ok()) host_errors::ReportItem("cannot enter directory", path, entered);
//   // entered.HostPath(), entered.Reason(): what the drive met
//
// A call that succeeds in part notes too (a directory listed in part): its
// outcome is Ok() and noted. The note stays one global record because
// the drives make it deep inside calls whose interfaces give DOS codes only
// (a drive, a file of a drive, the run-time library's file records);
// callers whose watch spans several calls still use host_errors::Watch().
// Host programs only: the real-DOS build has no note.

#include <cstring>
#include <string_view>

#include "platform/drives/dos_types.h"
#include "platform/runtime/failure_note.h"

namespace dos {

/// One call's error and the failure note it made, copied: the texts stay
/// the call's own whatever is noted later.
struct Outcome {
  Error error = err::None;
  /// The note's serial before the call: the watch this outcome stands for.
  /// host_errors::ReportItem with an outcome reports as with this watch
  /// (the note made since the call), so a report right after the call is
  /// the line it always was.
  unsigned watch = 0;
  /// The call made a note (a failure, or a success in part).
  bool noted = false;

  bool Ok() const { return error == err::None; }
  /// The host file and the reason of the call's note; empty when it made none.
  std::string_view HostPath() const { return noted ? std::string_view(hostPath_) : std::string_view(); }
  std::string_view Reason() const { return noted ? std::string_view(reason_) : std::string_view(); }

  /// Keeps the note made now as the call's own.
  void Keep(const host::FailureNote& note) {
    noted = true;
    std::memcpy(hostPath_, note.hostPath, sizeof hostPath_);
    std::memcpy(reason_, note.reason, sizeof reason_);
    hostPath_[sizeof hostPath_ - 1] = '\0';
    reason_[sizeof reason_ - 1] = '\0';
  }

 private:
  // Filled only when noted: a call that notes nothing copies nothing.
  char hostPath_[host::FailureNote::PathCapacity];
  char reason_[host::FailureNote::ReasonCapacity];
};

/// Runs call (a callable returning Error) and hands back its outcome.
template <typename Call>
Outcome Noting(Call&& call) {
  Outcome out;
  out.watch = host::LastFailure().serial;
  out.error = call();
  if (host::FailureNotedSince(out.watch)) out.Keep(host::LastFailure());
  return out;
}

}  // namespace dos
