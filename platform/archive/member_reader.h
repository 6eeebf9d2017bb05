// SPDX-License-Identifier: MIT
#pragma once
// Reading an open member where its bytes lie in the archive's host file,
// instead of copying them into memory or a temporary file first: a member
// stored as it is through the read-ahead pipeline at its offset, a deflated
// one inflated as it is read (see the essay in the source).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/archive/archive_backend.h"

namespace dos::archive {

/// How a read of a member in place went.
enum class PlaceRead {
  Done,      ///< done bytes are the member's (short only at its end)
  Fault,     ///< the host file could not be read: the reason says why
  Damaged,   ///< the bytes are not the member's (its CRC, its packed data)
  Fallback,  ///< a read this reader does not serve (before its window)
};

class MemberReader {
 public:
  virtual ~MemberReader() = default;
  /// Reads up to count bytes at position into buffer; with lent set, as
  /// DriveFile::LendAt: *lent may point to the bytes where the reader holds
  /// them (valid until the next read of any file). reason is set for Fault
  /// and Damaged.
  virtual PlaceRead Read(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t** lent,
                         std::uint32_t& done, std::string& reason) = 0;
};

/// A reader of the member extent describes in the archive hostPath, open
/// on fd (the caller's, open while the reader lives): stored members of any
/// size, deflated ones over StreamedFrom bytes with their CRC (which hold a
/// window of their output). nullptr for an extent it does not read.
std::unique_ptr<MemberReader> MakeMemberReader(int fd, const Extent& extent, std::string_view hostPath);

/// The deflated members up to this size are inflated whole instead (into
/// memory, by the read-ahead threads or at the open).
constexpr std::uint64_t StreamedFrom = std::uint64_t{1} << 20;

/// How much output a deflated member's reader keeps before the position
/// read last: a scan's step back is far less.
constexpr std::uint32_t StepBackKept = 256u << 10;

}  // namespace dos::archive
