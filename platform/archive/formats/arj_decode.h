// SPDX-License-Identifier: MIT
#pragma once
// The compressed member data of ARJ archives: methods 1 to 3 (an LZ77
// window with static Huffman codes sent per block) and method 4 (the fast
// method: LZ77 with fixed variable-length codes, no Huffman stage). The
// stream layout and its limits are described in arj_decode.cpp.

#include <cstdint>
#include <string>

#include "platform/archive/formats/archive_formats.h"

namespace archive_formats::arj {

/// Where a member's compressed bytes lie in the host file.
struct PackedData {
  int fd = -1;
  std::uint64_t offset = 0;  ///< first compressed byte
  std::uint64_t size = 0;    ///< compressed bytes
};

/// Decodes exactly size bytes of a member compressed with method (1 to 4)
/// into sink, in blocks, and returns the CRC-32 of what it wrote in crc.
/// False with the reason when the method is none of these, the stream is
/// damaged (a bad code table, a match reaching before the member's start),
/// it ends before size bytes are decoded, it runs on past them (a match
/// crossing the stated size, compressed bytes left over), the host file
/// cannot be read or the sink refuses the bytes. Memory is a fixed window
/// and a read buffer, whatever the input says.
bool DecodeMethod(unsigned method, const PackedData& packed, std::uint64_t size, Sink& sink, std::uint32_t& crc,
                  std::string& reason);

/// Copies a stored (method 0) member: size bytes at packed into sink, with
/// the CRC-32 in crc; false with the reason when the host file cannot be
/// read or the sink refuses the bytes.
bool CopyStored(const PackedData& packed, std::uint64_t size, Sink& sink, std::uint32_t& crc, std::string& reason);

/// The CRC-32 of count bytes continued from crc (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t count);

}  // namespace archive_formats::arj
