// SPDX-License-Identifier: MIT
#pragma once
// The archive backend over the DOS-era readers of formats/ (ARJ, ARC and
// PAK, ZOO, LZH): their members become catalogue entries (names in code
// page 437 unless flagged UTF-8, "/" and "\\" both separators, 8.3 names
// kept as they are), and a member's data is decoded through Extract into
// the member's content with the drive's limits.

#include <memory>
#include <string>

#include "platform/archive/archive_backend.h"
#include "platform/archive/formats/archive_formats.h"
#include "platform/drives/drive.h"

namespace dos::archive {

/// The backend over an archive formats/ opened.
std::unique_ptr<Backend> MakeFormatsBackend(std::unique_ptr<archive_formats::Archive> archive);

/// The archive drive over an archive formats/ opened from hostPath (tests
/// hand a fake archive in; MakeArchiveDrive opens real ones itself).
std::unique_ptr<Drive> MakeFormatsDrive(const std::string& hostPath, std::unique_ptr<archive_formats::Archive> archive);

}  // namespace dos::archive
