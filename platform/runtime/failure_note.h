// SPDX-License-Identifier: MIT
#pragma once
// Why the latest failing drive call failed, in host terms. DOS callers see
// only a DOS error code; a drive that refuses a call also notes the host file
// it met and the reason (the errno text, or the check of a disk image that
// failed), so the program can name the host file on the host's standard
// error. One note is kept: each new failure replaces the last one. A call
// that succeeds only in part notes too (an open of a host file larger than
// DOS sizes go: the caller learns that it sees the file in part).
//
// The note is a fixed record: noting a failure never allocates, so it is
// safe on the scan path.

#include <cstddef>
#include <string_view>

namespace dos::host {

/// The latest failure. Empty texts when nothing was noted since the last
/// ClearFailure().
struct FailureNote {
  static constexpr std::size_t PathCapacity = 1024;
  static constexpr std::size_t ReasonCapacity = 256;
  char hostPath[PathCapacity] = {};  ///< the host file or image (with the path inside it)
  char reason[ReasonCapacity] = {};  ///< "Permission denied", "FAT chain loops", ...
  unsigned serial = 0;               ///< counts notes, so a caller can tell a new one
};

/// Notes a failure; texts too long for the record are cut.
void NoteFailure(std::string_view hostPath, std::string_view reason);
/// Notes a failed host call with the text of its errno value.
void NoteHostError(std::string_view hostPath, int errnoValue);
/// The latest note.
const FailureNote& LastFailure();
/// True when a note was made since the note with this serial.
bool FailureNotedSince(unsigned serial);
/// Forgets the note (the serial keeps counting).
void ClearFailure();

}  // namespace dos::host
