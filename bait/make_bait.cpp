// SPDX-License-Identifier: MIT
// Writes BAIT.EXE, the 10,000-byte do-nothing MZ program, byte for byte.
//
// The file is a 512-byte MZ header and a 9,488-byte load image. The image
// loads its own segment into AX (the one relocation patches the immediate
// of the first MOV), sets DS to it, jumps over 9,470 NOPs and ends through
// INT 21h function 4Ch with the return code it reads from its own image, so
// patching that byte changes the exit code and any other change shows in
// the size or the checksums.
//
// Usage: make_bait OUTPUT

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t FileSize = 10000;
constexpr std::size_t HeaderSize = 512;
constexpr std::size_t ImageSize = FileSize - HeaderSize;  // 9,488

// One field of the MZ header, little-endian.
struct HeaderField {
  std::uint16_t offset;
  std::uint16_t size;  // bytes: 2 for a word, 4 for a far pointer, 1 per raw byte
  std::uint32_t value;
  const char* name;
};

constexpr HeaderField Header[] = {
    {0x00, 2, 0x5A4D, "signature \"MZ\""},
    {0x02, 2, 0x0110, "bytes in the last 512-byte page"},
    {0x04, 2, 0x0014, "512-byte pages in the file"},
    {0x06, 2, 0x0001, "relocation entries"},
    {0x08, 2, 0x0020, "header size in paragraphs"},
    {0x0A, 2, 0x0000, "minimum extra paragraphs"},
    {0x0C, 2, 0xFFFF, "maximum extra paragraphs"},
    {0x0E, 2, 0x0000, "initial SS, relative to the load segment"},
    {0x10, 2, 0x0000, "initial SP"},
    {0x12, 2, 0x0000, "checksum"},
    {0x14, 2, 0x0000, "initial IP"},
    {0x16, 2, 0x0000, "initial CS, relative to the load segment"},
    {0x18, 2, 0x0022, "offset of the relocation table"},
    {0x1A, 2, 0x0000, "overlay number"},
    {0x1C, 1, 0x01, "further header byte 1"},
    {0x1D, 1, 0x00, "further header byte 2"},
    {0x1E, 1, 0xFB, "further header byte 3"},
    {0x1F, 1, 0x20, "further header byte 4"},
    {0x20, 1, 0x72, "further header byte 5"},
    {0x21, 1, 0x6A, "further header byte 6"},
    {0x22, 2, 0x0001, "relocation entry 1: offset"},
    {0x24, 2, 0x0000, "relocation entry 1: segment"},
    // 26h to 1FFh: padding, all 00h.
};

// The load image: the entry code, the filler it jumps over, and the exit.
struct CodeRun {
  std::uint16_t imageOffset;
  std::vector<std::uint8_t> bytes;
  const char* meaning;
};

const CodeRun Entry[] = {
    {0x0000, {0xB8, 0x00, 0x00}, "MOV AX, load segment (the relocated word)"},
    {0x0003, {0x8E, 0xD8}, "MOV DS, AX"},
    {0x0005, {0xE9, 0xFE, 0x24}, "JMP near 2506h, over the filler"},
};
constexpr std::uint16_t FillerStart = 0x0008;
constexpr std::uint16_t FillerEnd = 0x2506;  // first byte after the filler
constexpr std::uint8_t Nop = 0x90;
const CodeRun Exit[] = {
    {0x2506, {0xB4, 0x4C}, "MOV AH, 4Ch"},
    {0x2508, {0xA0, 0x0E, 0x25}, "MOV AL, [250Eh]"},
    {0x250B, {0xCD, 0x21}, "INT 21h: terminate with the code in AL"},
    {0x250D, {0x00}, "zero"},
    {0x250E, {0x00}, "exit code byte"},
    {0x250F, {0x00}, "zero"},
};

void PutField(std::vector<std::uint8_t>& file, const HeaderField& field) {
  for (std::uint16_t k = 0; k < field.size; ++k)
    file[field.offset + k] = static_cast<std::uint8_t>(field.value >> (8 * k));
}

void PutRun(std::vector<std::uint8_t>& file, const CodeRun& run) {
  for (std::size_t k = 0; k < run.bytes.size(); ++k) file[HeaderSize + run.imageOffset + k] = run.bytes[k];
}

std::vector<std::uint8_t> BuildBait() {
  std::vector<std::uint8_t> file(FileSize, 0x00);
  for (const auto& field : Header) PutField(file, field);
  for (const auto& run : Entry) PutRun(file, run);
  for (std::size_t k = FillerStart; k < FillerEnd; ++k) file[HeaderSize + k] = Nop;
  for (const auto& run : Exit) PutRun(file, run);
  return file;
}

// The header's page counts must describe exactly the bytes written, and the
// code must end exactly at the end of the image.
bool LayoutConsistent() {
  std::size_t pages = 0x0014, lastPage = 0x0110;
  const CodeRun& last = Exit[sizeof(Exit) / sizeof(Exit[0]) - 1];
  return (pages - 1) * 512 + lastPage == FileSize && last.imageOffset + last.bytes.size() == ImageSize;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bait OUTPUT\n");
    return 2;
  }
  if (!LayoutConsistent()) {
    std::fprintf(stderr, "make_bait: the layout tables disagree with the file size\n");
    return 1;
  }
  std::vector<std::uint8_t> file = BuildBait();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::perror(argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
