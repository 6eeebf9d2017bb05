// SPDX-License-Identifier: MIT
#pragma once
// LHA 2's experimental LZH methods, decoded in the project: -lh2- (an
// adaptive Huffman code over an 8 KiB window) and -lh3- (static Huffman
// codes sent per block, 8 KiB window). The stream layouts and their limits
// are described in lzh_lh23.cpp; every other LZH method goes through
// liblhasa (lzh.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/archive/formats/archive_formats.h"

namespace archive_formats::lzh {

/// Where a member's packed bytes lie in the host file.
struct PackedData {
  int fd = -1;
  std::uint64_t offset = 0;  ///< first packed byte
  std::uint64_t size = 0;    ///< packed bytes
};

/// Whether method ("-lh2-") is one of the methods decoded here.
bool DecodesMethod(std::string_view method);

/// Decodes exactly size bytes of a member packed with method (-lh2- or
/// -lh3-) into sink and returns the CRC-16 of what it wrote in crc. False
/// with the reason when the method is neither, the stream is damaged (a bad
/// code table, a match reaching before the member's start), it ends before
/// size bytes are decoded, it runs on past them (a match crossing the stated
/// size, codes or packed bytes left over), the host file cannot be read or
/// the sink refuses the bytes. Memory is fixed (an 8 KiB window, the trees,
/// a read buffer), whatever the input says.
bool Decode(std::string_view method, const PackedData& packed, std::uint64_t size, Sink& sink, std::uint16_t& crc,
            std::string& reason);

}  // namespace archive_formats::lzh
