// SPDX-License-Identifier: MIT
#pragma once
// The archive backend over libarchive: every archive and CD-image format
// the drive reads but the DOS-era ones of formats/. It also checks a ZIP's
// listing against the archive's own directory and local headers
// (zip_directory.h), and reads what libarchive cannot: members whose
// central entries share one local header, members only their local headers
// tell of, and members stored with a method from before deflate.

#include <memory>
#include <string>
#include <vector>

#include "platform/archive/archive_backend.h"
#include "platform/archive/zip_directory.h"

namespace dos::archive {

/// What the ZIP read-ahead threads need of a ZIP's backend.
struct ZipView {
  std::string hostPath;
  /// The directory's member of each entry libarchive listed, by entry
  /// number, when the directory and libarchive agree (else empty: every
  /// member goes through libarchive).
  std::vector<zip::Member> byEntry;
  /// The entries libarchive listed; entries after them are read here.
  long libarchiveEntries = 0;
};

/// The libarchive backend for the archive at hostPath.
std::unique_ptr<Backend> MakeLibarchiveBackend(const std::string& hostPath);

/// The ZIP view of a libarchive backend after its listing: nullptr for
/// another backend or an archive that is no ZIP.
const ZipView* ZipViewOf(const Backend& backend);

/// True where passing over a member costs inflating it (solid archives, a
/// compressed tar, cabinets): the drive keeps the members passed.
bool SkippingInflates(const Backend& backend);

}  // namespace dos::archive
