// SPDX-License-Identifier: MIT
#pragma once
// Test support for image drives: FAT images made with the mtools programs
// from a short description, in a scratch folder removed when the test ends,
// plus helpers that patch single fields and read back what mdir and mattrib
// show.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/scratch.h"

namespace image_test {

using Bytes = std::vector<std::uint8_t>;

/// A shell word: the text in single quotes.
inline std::string Quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Runs a command line with mtools' configuration check off; its standard
/// output is returned, and the test fails when the command fails.
inline std::string Shell(const std::string& command) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

inline Bytes ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteHostFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

/// A FAT image made by mtools. Paths are DOS paths ("\SUB\A.COM").
class ImageBuilder {
 public:
  /// format: mformat options ("-f 1440 -v DISK"). volumeOffset: bytes
  /// before the volume (a partitioned image); imageBytes: the image's size
  /// when mformat is not to decide it.
  ImageBuilder(const platform::testing::ScratchDir& dir, std::string_view name, std::string_view format,
               std::uint64_t imageBytes = 0, std::uint64_t volumeOffset = 0)
      : dir_(dir), path_(dir.HostPath(name)) {
    if (imageBytes > 0) Shell("truncate -s " + std::to_string(imageBytes) + " " + Quote(path_));
    target_ = "-i " + Quote(volumeOffset ? path_ + "@@" + std::to_string(volumeOffset) : path_);
    std::string create = imageBytes > 0 ? " " : " -C ";
    Shell("mformat" + create + std::string(format) + " " + target_ + " ::");
  }

  const std::string& Path() const { return path_; }

  ImageBuilder& Dir(std::string_view dosPath) {
    Shell("mmd " + target_ + " " + Quote(Mtools(dosPath)));
    return *this;
  }
  /// A file with the given bytes and modification time (local time).
  ImageBuilder& File(std::string_view dosPath, std::string_view bytes, std::string_view when = "2020-01-02 13:14:16") {
    std::string host = dir_.WriteFile("host-file.tmp", bytes);
    Shell("touch -d " + Quote(when) + " " + Quote(host));
    Shell("mcopy -m -o " + target_ + " " + Quote(host) + " " + Quote(Mtools(dosPath)));
    return *this;
  }
  /// flags as mattrib takes them ("+h +s", "-a").
  ImageBuilder& Attrib(std::string_view dosPath, std::string_view flags) {
    Shell("mattrib " + target_ + " " + std::string(flags) + " " + Quote(Mtools(dosPath)));
    return *this;
  }
  /// count files "F000.TXT" ... in one directory, each holding "file N".
  ImageBuilder& ManyFiles(std::string_view dosDir, int count) {
    std::string hosts;
    for (int k = 0; k < count; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "many/F%03d.TXT", k);
      hosts += " " + Quote(dir_.WriteFile(name, "file " + std::to_string(k)));
    }
    std::string dir = Mtools(dosDir);
    if (dir.back() != '/') dir += '/';
    Shell("mcopy -o " + target_ + hosts + " " + Quote(dir));
    return *this;
  }
  ImageBuilder& Delete(std::string_view dosPath) {
    Shell("mdel " + target_ + " " + Quote(Mtools(dosPath)));
    return *this;
  }
  /// What "mdir -a" shows of a directory.
  std::string Mdir(std::string_view dosDir) const { return Shell("mdir -a " + target_ + " " + Quote(Mtools(dosDir))); }
  /// What mattrib shows of a directory's entries, in directory order.
  std::string Mattrib(std::string_view dosDir) const {
    std::string dir = Mtools(dosDir);
    if (dir.back() != '/') dir += '/';
    return Shell("mattrib " + target_ + " " + Quote(dir + "*"));
  }

  Bytes Read() const { return ReadHostFile(path_); }
  void Write(const Bytes& bytes) const { WriteHostFile(path_, bytes); }

  static std::string Mtools(std::string_view dosPath) {
    std::string out = "::";
    for (char c : dosPath) out += c == '\\' ? '/' : c;
    if (out == "::") out += '/';
    return out;
  }

 private:
  const platform::testing::ScratchDir& dir_;
  std::string path_;
  std::string target_;
};

/// One line of mdir's listing.
struct MdirLine {
  std::string name;  ///< "NAME.EXT" as DOS shows it
  bool directory = false;
  std::uint32_t size = 0;
  std::string stamp;  ///< "YYYY-MM-DD HH:MM"
};

/// The entries of an mdir listing, in its order.
inline std::vector<MdirLine> ParseMdir(const std::string& text) {
  std::vector<MdirLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 20 || line[0] == ' ' || line.rfind("Directory for", 0) == 0) continue;
    auto cut = [](std::string s) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    };
    MdirLine m;
    m.name = cut(line.substr(0, 8));
    std::string ext = cut(line.substr(9, 3));
    if (!ext.empty()) m.name += "." + ext;
    std::istringstream rest(line.substr(12));
    std::string sizeOrDir, date, time;
    rest >> sizeOrDir >> date >> time;
    m.directory = sizeOrDir == "<DIR>";
    if (!m.directory) m.size = static_cast<std::uint32_t>(std::stoul(sizeOrDir));
    if (time.size() == 4) time = "0" + time;
    m.stamp = date + " " + time;
    lines.push_back(m);
  }
  return lines;
}

/// The attribute bits mattrib shows on each line, in its order.
inline std::vector<std::uint8_t> ParseMattrib(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 8) continue;
    std::uint8_t a = 0;
    if (line[2] == 'A') a |= 0x20;
    if (line[5] == 'S') a |= 0x04;
    if (line[6] == 'H') a |= 0x02;
    if (line[7] == 'R') a |= 0x01;
    out.push_back(a);
  }
  return out;
}

/// "YYYY-MM-DD HH:MM" of a packed DOS date and time.
inline std::string Stamp(std::uint32_t packed) {
  unsigned date = packed >> 16, time = packed & 0xFFFF;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                time >> 11, (time >> 5) & 63);
  return text;
}

/// Writes a master boot sector with one primary partition entry (status 80h)
/// and the boot signature into the first sector of an image.
inline void WritePartitionTable(Bytes& image, std::uint8_t type, std::uint32_t start, std::uint32_t sectors,
                                std::uint16_t heads, std::uint8_t sectorsPerTrack) {
  std::size_t e = 446;
  image[e] = 0x80;
  image[e + 1] = 1;  // start CHS: head 1, sector 1, cylinder 0
  image[e + 2] = 1;
  image[e + 3] = 0;
  image[e + 4] = type;
  std::uint32_t last = start + sectors - 1;
  std::uint32_t cyl = last / (heads * sectorsPerTrack);
  image[e + 5] = static_cast<std::uint8_t>(heads - 1);
  image[e + 6] = static_cast<std::uint8_t>(sectorsPerTrack | ((cyl >> 2) & 0xC0));
  image[e + 7] = static_cast<std::uint8_t>(cyl);
  PutLe32(image, e + 8, start);
  PutLe32(image, e + 12, sectors);
  image[510] = 0x55;
  image[511] = 0xAA;
}

}  // namespace image_test
