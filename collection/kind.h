// SPDX-License-Identifier: MIT
#pragma once
// What a host file or an archive member of a collection is, told by the
// kinds table (platform/kinds): its views (the disk-image, archive and
// CD-image kinds it holds), whether it is a program, and the kind its name
// claims. The collection brings the table what it needs from the host: a
// Source over a host file, and an Unpacker that looks inside compressed
// streams with libarchive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kinds/kinds.h"

namespace collection {

using kinds::HoldsMembers;
using kinds::Kind;
using kinds::KindName;

/// The name a report gives a view: "fat" for the disk-image kinds, the
/// kind's own name ("zip", "iso") for the others.
std::string_view ViewName(Kind kind);

/// The kinds table's view of a host file (name is the path as the walk
/// sees it, a link's own name included); a file that cannot be read has no
/// views (the scan then reports it).
kinds::Identity IdentifyHostFile(const std::string& path, std::string_view name);

/// The view of bytes of a member: count bytes of its start, size as its
/// archive states it (a self-extractor's end record is seen only when the
/// whole member is in the bytes).
kinds::Identity IdentifyBytes(const std::uint8_t* data, std::size_t count, std::uint64_t size, std::string_view name);

/// Unpacks a compressed stream's first bytes with libarchive (its raw
/// format), reading at most the stream's first 1 MiB.
class LibraryUnpacker final : public kinds::Unpacker {
 public:
  std::size_t UnpackedHead(kinds::Source& packed, std::uint8_t* out, std::size_t capacity) override;
};

}  // namespace collection
