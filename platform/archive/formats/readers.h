// SPDX-License-Identifier: MIT
#pragma once
// The readers behind archive_formats::Open, one per format file. Each looks
// at the host file open on fd (fileSize bytes) and returns its archive, or
// nullptr: with an empty reason when the contents are not its format, with a
// reason when they are but cannot be read. The reader keeps fd open (it
// takes ownership only when it returns an archive).

#include "platform/archive/formats/archive_formats.h"

namespace archive_formats {

std::unique_ptr<Archive> OpenArj(int fd, std::uint64_t fileSize, std::string& reason);
std::unique_ptr<Archive> OpenArc(int fd, std::uint64_t fileSize, std::string& reason);
std::unique_ptr<Archive> OpenZoo(int fd, std::uint64_t fileSize, std::string& reason);
std::unique_ptr<Archive> OpenLzh(int fd, std::uint64_t fileSize, std::string& reason);

}  // namespace archive_formats
