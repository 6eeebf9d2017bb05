// SPDX-License-Identifier: MIT
#pragma once
// A 7z's folders (its compressed streams) decoded here with liblzma, for
// the coders most 7z archives use: LZMA2 or LZMA, alone or under the x86
// branch filter. libarchive lists the archive and reads everything else;
// this reads only the layout: which bytes of which folder each file's data
// is, and each folder's coders and packed bytes. An LZMA2 stream that
// resets its dictionary (a multi-threaded 7z writer's blocks) decodes in
// several threads at once.

#include <cstdint>
#include <string>
#include <vector>

namespace dos::archive::sevenzip {

/// One folder: its coders and where its packed bytes lie.
struct Folder {
  bool lzma2 = false;            ///< else LZMA
  bool x86 = false;              ///< the x86 branch filter over the LZMA output
  std::string properties;        ///< the LZMA or LZMA2 coder's properties
  std::uint64_t packOffset = 0;  ///< in the archive file
  std::uint64_t packSize = 0;
  std::uint64_t unpackSize = 0;
  bool supported = false;  ///< false: a coder or layout decoded only by libarchive
};

/// One entry of the archive's file list, in the list's order.
struct File {
  bool hasData = false;
  std::uint32_t folder = 0;  ///< when hasData
  std::uint64_t offset = 0;  ///< in the folder's unpacked bytes
  std::uint64_t size = 0;
  bool crcDefined = false;
  std::uint32_t crc = 0;
};

struct Layout {
  std::vector<Folder> folders;
  std::vector<File> files;
};

/// Reads the layout of the 7z archive open as fd (fileSize bytes). False
/// with the reason for a file that is no 7z, a header this reader does not
/// take (the caller then leaves the archive to libarchive), or damage.
bool ReadLayout(int fd, std::uint64_t fileSize, Layout& layout, std::string& reason);

/// How many threads may decode one folder: DOS_DECODE_THREADS when it is a
/// whole number (0 counts as 1: the caller's own decoding), else the
/// processors; at most most. A caller that runs many programs at once sets
/// it to each one's share.
unsigned DecodeThreads(unsigned most);

/// Decodes folder (supported) of the archive open as fd into out at base
/// (unpackSize bytes), with at most threads decoders of memoryLimit bytes
/// all told. False with the reason; out's bytes are then unspecified.
bool DecodeFolder(int fd, const Folder& folder, int out, std::uint64_t base, unsigned threads,
                  std::uint64_t memoryLimit, std::string& reason);

}  // namespace dos::archive::sevenzip
