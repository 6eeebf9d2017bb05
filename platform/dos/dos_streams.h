// SPDX-License-Identifier: MIT
#pragma once
// Inside the DOS services: the host's standard streams behind handles 0-2.
// Programs never include this header.

#include <cstdint>

#include "platform/drives/dos_types.h"

namespace dos::detail {

/// Writes count bytes a program wrote to a standard stream (STDOUT_FILENO or
/// STDERR_FILENO) in host form: code page 437 to UTF-8, CR LF to LF unless
/// raw. A full disk is a short write (written 0) as on DOS; another host
/// failure is err::WriteFault, and standard output's first one is a line on
/// standard error naming the stream and the reason.
Error WriteHostStream(int fd, bool raw, const char* data, std::uint16_t count, std::uint16_t& written);

/// Writes a CR still held back (waiting for an LF) on either stream.
void FlushPendingCr();

/// The IOCTL device word of a standard stream: a console device on a
/// terminal (consoleBit marks input or output), a file on the current drive
/// when redirected.
std::uint16_t StandardDeviceInfo(int fd, std::uint16_t consoleBit);

}  // namespace dos::detail
