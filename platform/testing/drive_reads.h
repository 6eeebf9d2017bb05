// SPDX-License-Identifier: MIT
#pragma once
// A member's or file's bytes read through a drive itself, for the tests of
// drives whose reads can fail part way (archives, images).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/drives/drive.h"
#include "platform/runtime/failure_note.h"

namespace platform::testing {

/// The whole file at dosPath ("D:\\DIR\\NAME") read in 64 KiB steps: its
/// bytes, "(no such member)", or the bytes read so far followed by
/// "(read fault: REASON)" with the failure note's reason.
inline std::string ReadWholeFile(dos::Drive& drive, const std::string& dosPath) {
  std::unique_ptr<dos::DriveFile> file;
  if (drive.OpenFile(dosPath.substr(2), 0, file) != dos::err::None) return "(no such member)";
  std::string out;
  std::string buffer(65536, '\0');
  std::uint32_t done = 0;
  for (;;) {
    if (file->ReadAt(static_cast<std::uint32_t>(out.size()), buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                     done) != dos::err::None)
      return out.append("(read fault: ").append(dos::host::LastFailure().reason).append(")");
    if (done == 0) return out;
    out.append(buffer.data(), done);
  }
}

}  // namespace platform::testing
