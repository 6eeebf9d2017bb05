// SPDX-License-Identifier: MIT
#pragma once
// Image drives: a DOS drive letter over a FAT12/FAT16 disk image, read-only.
// The drive gives the same services as a folder drive, so a program cannot
// tell them apart, except that every change fails as on a write-protected
// disk (err::WriteProtected).

#include <cstdint>
#include <memory>
#include <span>

#include "platform/drives/drive.h"

namespace dos {

/// An image drive over bytes in memory (tests, fuzzing); the bytes must
/// outlive the drive and every file opened on it.
std::unique_ptr<Drive> MakeImageDriveFromBytes(std::span<const std::uint8_t> bytes);

/// Sectors an image drive has read from its image since it was made (0 for
/// any other drive): the measure of work the fuzz target bounds per call.
std::uint64_t ImageSectorsRead(const Drive& drive);

}  // namespace dos
