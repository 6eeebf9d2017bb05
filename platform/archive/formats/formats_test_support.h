// SPDX-License-Identifier: MIT
#pragma once
// Test support for the format readers' tests: scratch files, the CRCs the
// formats store, bit writers for the test encoders, a sink that keeps what
// it gets, and running an independent decoder on a fixture.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/archive/formats/archive_formats.h"

namespace formats_test {

// Deterministic contents: text lines, binary noise and runs, mixed so that
// every kind of code (literals, short and long matches, near and far
// distances) occurs.
inline std::string Contents(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"virus ", "scan ", "memory ", "boot ", "sector ", "DOS ", "file ", "\r\n"};
  std::string out;
  out.reserve(size + 64);
  std::uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (out.size() < size) {
    const std::uint32_t kind = next() % 8;
    if (kind < 5) {
      for (int k = 0; k < 12; ++k) out += words[next() % 8];
    } else if (kind < 7) {
      for (int k = 0; k < 200; ++k) out += static_cast<char>(next() & 0xFF);
    } else {
      out.append(100 + next() % 400, static_cast<char>(next() & 0xFF));
    }
  }
  out.resize(size);
  return out;
}

using Bytes = std::string;

/// Writes a host file with bytes.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "formats-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Writes name with bytes; its host path.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

inline std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (char c : data) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/// The CRC-16 of LZH and ARC (polynomial 0xA001, reflected, starting at 0).
inline std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (char c : data) {
    crc = static_cast<std::uint16_t>(crc ^ static_cast<std::uint8_t>(c));
    for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>((crc >> 1) ^ (0xA001u & (0u - (crc & 1u))));
  }
  return crc;
}

/// Bits written most significant first (the LZH codes).
class MsbBits {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int k = bits - 1; k >= 0; --k) Bit((value >> k) & 1u);
  }
  Bytes Finish() {
    while (count_ != 0) Bit(0);
    return out_;
  }

 private:
  void Bit(std::uint32_t bit) {
    acc_ = static_cast<std::uint8_t>(acc_ << 1 | bit);
    if (++count_ == 8) out_.push_back(static_cast<char>(acc_)), acc_ = 0, count_ = 0;
  }
  Bytes out_;
  std::uint8_t acc_ = 0;
  int count_ = 0;
};

/// Bits written least significant first (the ZIP codes); Huffman codes go
/// through PutReversed, most significant bit first.
class LsbBits {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int k = 0; k < bits; ++k) Bit((value >> k) & 1u);
  }
  void PutReversed(std::uint32_t code, int bits) {
    for (int k = bits - 1; k >= 0; --k) Bit((code >> k) & 1u);
  }
  /// Pads to a byte boundary.
  void Align() {
    while (count_ != 0) Bit(0);
  }
  void PutByte(char c) { out_.push_back(c); }  ///< only when aligned
  Bytes Finish() {
    Align();
    return out_;
  }

 private:
  void Bit(std::uint32_t bit) {
    acc_ = static_cast<std::uint8_t>(acc_ | bit << count_);
    if (++count_ == 8) out_.push_back(static_cast<char>(acc_)), acc_ = 0, count_ = 0;
  }
  Bytes out_;
  std::uint8_t acc_ = 0;
  int count_ = 0;
};

/// Keeps the bytes it gets, up to a cap (a decoder writing past it fails).
class StringSink final : public archive_formats::Sink {
 public:
  explicit StringSink(std::size_t cap = std::size_t{1} << 31) : cap_(cap) {}
  bool Write(const std::uint8_t* data, std::size_t count) override {
    if (bytes.size() + count > cap_) return false;
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
  }
  Bytes bytes;

 private:
  std::size_t cap_;
};

/// Whether a program is on the PATH.
inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// Runs a shell command; its exit status, its standard output in out.
inline int Run(const std::string& command, Bytes* out = nullptr) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (out) out->append(buffer, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Test data that compresses poorly and shows misplaced bytes: a
/// pseudo-random run with some text in it.
inline Bytes SampleData(std::size_t size, std::uint32_t seed = 1) {
  Bytes out;
  out.reserve(size);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) < 3) {
      out += "The quick brown fox. ";
    } else {
      out.push_back(static_cast<char>(x >> 16));
    }
  }
  out.resize(size);
  return out;
}

}  // namespace formats_test
