// SPDX-License-Identifier: MIT
// libFuzzer target: the kinds table's content tests on any bytes. The input
// is the file (its first byte also picks the name it is told under); the
// unpacker hands the tests the input's second half as a stream's unpacked
// head, so the looks inside compressed streams are fuzzed too. Nothing may
// read out of bounds, loop or give a view twice.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/kinds/kinds.h"

namespace {

class HalfUnpacker final : public kinds::Unpacker {
 public:
  HalfUnpacker(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t UnpackedHead(kinds::Source&, std::uint8_t* out, std::size_t capacity) override {
    const std::size_t half = size_ / 2;
    const std::size_t n = std::min(capacity, size_ - half);
    std::memcpy(out, data_ + half, n);
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

constexpr std::string_view Names[] = {"x", "DISK1.IMG", "A.ZIP", "SETUP.EXE", "t.tar.gz", "n.gz", "big.vhd", "o.arj"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = Names[size > 0 ? data[0] % std::size(Names) : 0];
  // The same bytes as a whole file and as a member's head of a larger one.
  for (std::uint64_t claimed : {static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size) * 3 + 40000}) {
    kinds::MemorySource source(data, size, claimed);
    HalfUnpacker unpacker(data, size);
    const kinds::Identity id = kinds::Identify(source, name, &unpacker);
    for (std::size_t a = 0; a < id.viewCount; ++a)
      for (std::size_t b = a + 1; b < id.viewCount; ++b)
        if (id.views[a] == id.views[b]) __builtin_trap();
  }
  kinds::FilterOf(data, size);
  kinds::ProgramImageEnd(data, size);
  std::array<char, 256> storage;
  kinds::WithoutCompressionSuffix(
      std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 300)), storage);
  kinds::KindClaimedByName(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 300)));
  return 0;
}
