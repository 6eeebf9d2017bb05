// SPDX-License-Identifier: MIT
#pragma once
// Test encoders for PAK's crushed and distilled methods, which no Debian
// program writes (unar reads both: the tests check every fixture with it).
//
// The crushed encoder keeps the decoder's whole state beside its own (the
// table, the use counts, the hand, the code form and width) and sends the
// longest string of the table that the next code can carry; a string the
// coming replacement would change, or one that would make the table a loop,
// is shortened. The distilled encoder sends one fixed tree of all 315
// symbols and greedy matches found through a three-byte hash.

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace arczoo_test {

using Bytes = std::string;

/// Writes bits from each byte's low bit up.
class LsbWriter {
 public:
  void Put(unsigned value, unsigned bits) {
    buffer_ |= static_cast<std::uint64_t>(value) << have_;
    have_ += bits;
    while (have_ >= 8) {
      out_ += static_cast<char>(buffer_ & 0xFF);
      buffer_ >>= 8;
      have_ -= 8;
    }
  }
  Bytes Finish() {
    if (have_ > 0) out_ += static_cast<char>(buffer_ & 0xFF);
    have_ = 0;
    return out_;
  }

 private:
  Bytes out_;
  std::uint64_t buffer_ = 0;
  unsigned have_ = 0;
};

/// PAK's crushed LZW (without the run-length stage: give it data already
/// run-length coded).
class CrushEncoder {
 public:
  static constexpr unsigned kCodes = 8192, kEnd = 256, kFirst = 257;

  Bytes Encode(const Bytes& data) {
    for (unsigned c = 0; c < 256; ++c) {
      parent_[c] = -1;
      last_[c] = static_cast<std::uint8_t>(c);
    }
    std::vector<unsigned> path;
    for (std::size_t at = 0; at < data.size();) {
      path.assign(1, static_cast<unsigned char>(data[at]));
      for (std::size_t k = at + 1; k < data.size(); ++k) {
        const auto found = strings_.find(Key(path.back(), static_cast<unsigned char>(data[k])));
        if (found == strings_.end()) break;
        path.push_back(found->second);
      }
      while (!Sendable(path.back())) path.pop_back();
      const unsigned code = path.back();
      Send(code);
      Step(code);
      at += path.size();
    }
    Send(kEnd);
    return bits_.Finish();
  }

 private:
  static std::uint32_t Key(unsigned parent, unsigned byte) { return parent << 8 | byte; }

  bool InChain(unsigned node, unsigned code) const {
    for (int walk = static_cast<int>(code); walk >= 0; walk = parent_[static_cast<std::size_t>(walk)])
      if (static_cast<unsigned>(walk) == node) return true;
    return false;
  }

  // Whether the next code can be code: its form's width holds it, and once
  // the table is full, the string replaced is neither in it nor in the
  // previous one.
  bool Sendable(unsigned code) {
    if (code < 256) {
      if (!flagged_ && width_ < 8) throw std::logic_error("a byte cannot be sent in the code width");
    } else if (code - (flagged_ ? 256u : 0u) >= (1u << width_)) {
      return false;
    }
    if (count_ < kCodes || previous_ < 0) return true;
    const unsigned victim = PredictVictim(code);
    if (InChain(victim, static_cast<unsigned>(previous_))) {
      if (code < 256) throw std::logic_error("the replacement would make a loop");
      return false;
    }
    return marked_[victim] != stamp_;
  }

  // The string Victim will pick after code's strings are marked.
  unsigned PredictVictim(unsigned code) {
    ++stamp_;
    for (int walk = static_cast<int>(code); walk >= 0; walk = parent_[static_cast<std::size_t>(walk)])
      marked_[static_cast<std::size_t>(walk)] = stamp_;
    unsigned at = hand_, least = hand_;
    std::int32_t leastUsage = std::numeric_limits<std::int32_t>::max();
    do {
      if (++at == kCodes) at = kFirst;
      const std::int32_t usage = marked_[at] == stamp_ ? 4 : usage_[at];
      if (usage < leastUsage) {
        least = at;
        leastUsage = usage;
      }
      if (usage - 1 == 0) break;
    } while (at != hand_);
    return least;
  }

  void Send(unsigned code) {
    if (flagged_) {
      if (code < 256) {
        bits_.Put(0, 1);
        bits_.Put(code, 8);
      } else {
        bits_.Put(1, 1);
        bits_.Put(code - 256, width_);
      }
    } else {
      bits_.Put(code < 256 ? code ^ 0xFF : code, width_);
    }
  }

  std::uint8_t FirstByte(unsigned code) const {
    while (parent_[code] >= 0) code = static_cast<unsigned>(parent_[code]);
    return last_[code];
  }

  void Forget(unsigned node) {
    if (parent_[node] < 0) return;
    const auto found = strings_.find(Key(static_cast<unsigned>(parent_[node]), last_[node]));
    if (found != strings_.end() && found->second == node) strings_.erase(found);
  }

  void Learn(unsigned node) { strings_.emplace(Key(static_cast<unsigned>(parent_[node]), last_[node]), node); }

  // The decoder's step for code, as pak_decode.cpp's essay tells it.
  void Step(unsigned code) {
    for (int walk = static_cast<int>(code); walk >= 0; walk = parent_[static_cast<std::size_t>(walk)])
      usage_[static_cast<std::size_t>(walk)] = 4;
    if (recent_[recentAt_]) --recentStrings_;
    recent_[recentAt_] = code > 255;
    if (code > 255) ++recentStrings_;
    recentAt_ = (recentAt_ + 1) % 500;
    if ((recentStrings_ < 375) != flagged_) {
      flagged_ = !flagged_;
      growAt_ = GrowAt();
    }
    if (previous_ >= 0) {
      unsigned node = count_;
      if (count_ < kCodes) {
        ++count_;
      } else {
        node = Victim();
        Forget(node);
      }
      parent_[node] = static_cast<std::int16_t>(previous_);
      last_[node] = FirstByte(code);
      usage_[node] = 2;
      Learn(node);
    }
    previous_ = static_cast<int>(code);
    if (static_cast<int>(count_ - kFirst) >= growAt_ && width_ < 13) {
      ++width_;
      growAt_ = GrowAt();
    }
  }

  unsigned Victim() {
    unsigned at = hand_, least = hand_;
    std::int32_t leastUsage = std::numeric_limits<std::int32_t>::max();
    do {
      if (++at == kCodes) at = kFirst;
      if (usage_[at] < leastUsage) {
        least = at;
        leastUsage = usage_[at];
      }
      --usage_[at];
      if (usage_[at] == 0) break;
    } while (at != hand_);
    hand_ = at;
    return least;
  }

  int GrowAt() const { return (1 << width_) - (flagged_ ? 0 : 256); }

  LsbWriter bits_;
  std::array<std::int16_t, kCodes> parent_{};
  std::array<std::uint8_t, kCodes> last_{};
  std::array<std::int32_t, kCodes> usage_{};
  std::array<bool, 500> recent_{};
  std::array<unsigned, kCodes> marked_{};
  unsigned stamp_ = 0;
  std::unordered_map<std::uint32_t, unsigned> strings_;
  unsigned recentAt_ = 0, recentStrings_ = 0, count_ = kFirst, width_ = 1, hand_ = kFirst;
  int previous_ = -1, growAt_ = 2;
  bool flagged_ = true;
};

inline Bytes CrushEncode(const Bytes& data) { return CrushEncoder().Encode(data); }

/// PAK's distilled LZ77: one tree of every symbol (pairs joined in order, so
/// codes of 8 and 9 bits), greedy matches of 3-60 bytes.
inline Bytes DistillEncode(const Bytes& data, bool literalsOnly = false) {
  constexpr unsigned kSymbols = 315, kNodes = 2 * (kSymbols - 1), kWidth = 10;
  std::vector<unsigned> tree(kNodes);
  std::vector<unsigned> queue;
  for (unsigned s = 0; s < kSymbols; ++s) queue.push_back(kNodes + s);
  unsigned pair = 0;
  for (std::size_t head = 0; queue.size() - head > 1; head += 2, pair += 2) {
    tree[pair] = queue[head];
    tree[pair + 1] = queue[head + 1];
    queue.push_back(pair);
  }
  // Each symbol's path from the root (the last pair), first bit first.
  std::vector<std::vector<unsigned>> codes(kSymbols);
  std::vector<std::pair<unsigned, std::vector<unsigned>>> walk = {{kNodes - 2, {}}};
  while (!walk.empty()) {
    auto [node, bits] = walk.back();
    walk.pop_back();
    for (unsigned bit = 0; bit < 2; ++bit) {
      auto next = bits;
      next.push_back(bit);
      const unsigned child = tree[node + bit];
      if (child >= kNodes) codes[child - kNodes] = next;
      else walk.push_back({child, next});
    }
  }
  static constexpr std::array<std::pair<unsigned, unsigned>, 64> kDistance = {{
      {3, 0x00}, {4, 0x02}, {4, 0x04}, {4, 0x0c}, {5, 0x01}, {5, 0x06}, {5, 0x0a}, {5, 0x0e}, {5, 0x11}, {5, 0x16},
      {5, 0x1a}, {5, 0x1e}, {6, 0x05}, {6, 0x09}, {6, 0x0d}, {6, 0x15}, {6, 0x19}, {6, 0x1d}, {6, 0x25}, {6, 0x29},
      {6, 0x2d}, {6, 0x35}, {6, 0x39}, {6, 0x3d}, {7, 0x03}, {7, 0x07}, {7, 0x0b}, {7, 0x13}, {7, 0x17}, {7, 0x1b},
      {7, 0x23}, {7, 0x27}, {7, 0x2b}, {7, 0x33}, {7, 0x37}, {7, 0x3b}, {7, 0x43}, {7, 0x47}, {7, 0x4b}, {7, 0x53},
      {7, 0x57}, {7, 0x5b}, {7, 0x63}, {7, 0x67}, {7, 0x6b}, {7, 0x73}, {7, 0x77}, {7, 0x7b}, {8, 0x0f}, {8, 0x1f},
      {8, 0x2f}, {8, 0x3f}, {8, 0x4f}, {8, 0x5f}, {8, 0x6f}, {8, 0x7f}, {8, 0x8f}, {8, 0x9f}, {8, 0xaf}, {8, 0xbf},
      {8, 0xcf}, {8, 0xdf}, {8, 0xef}, {8, 0xff},
  }};
  LsbWriter out;
  out.Put(kNodes & 0xFF, 8);
  out.Put(kNodes >> 8, 8);
  out.Put(kWidth, 8);
  for (unsigned node : tree) out.Put(node, kWidth);
  auto symbol = [&](unsigned s) {
    for (unsigned bit : codes[s]) out.Put(bit, 1);
  };
  std::vector<long> lastAt(1 << 16, -1);
  auto hash = [&](std::size_t at) {
    return (static_cast<unsigned char>(data[at]) * 506832829u ^ static_cast<unsigned char>(data[at + 1]) * 40503u ^
            static_cast<unsigned char>(data[at + 2])) &
           0xFFFFu;
  };
  for (std::size_t at = 0; at < data.size();) {
    unsigned extra = 0;
    for (std::size_t from = 4; extra < 7 && at >= from; from = from * 2 + 60) ++extra;
    std::size_t length = 0, distance = 0;
    if (!literalsOnly && at + 3 <= data.size()) {
      const unsigned h = hash(at);
      const long candidate = lastAt[h];
      lastAt[h] = static_cast<long>(at);
      if (candidate >= 0 && at - static_cast<std::size_t>(candidate) <= (64u << extra)) {
        const auto from = static_cast<std::size_t>(candidate);
        while (length < 60 && at + length < data.size() && data[from + length] == data[at + length]) ++length;
        distance = at - from;
      }
    }
    if (length < 3) {
      symbol(static_cast<unsigned char>(data[at]));
      ++at;
      continue;
    }
    symbol(257 + static_cast<unsigned>(length) - 3);
    const auto d = static_cast<unsigned>(distance - 1);
    const auto& [codeLength, codeBits] = kDistance[d >> extra];
    out.Put(codeBits, codeLength);
    out.Put(d & ((1u << extra) - 1), extra);
    for (std::size_t k = 1; k < length && at + k + 3 <= data.size(); ++k)
      lastAt[hash(at + k)] = static_cast<long>(at + k);
    at += length;
  }
  symbol(256);
  return out.Finish();
}

}  // namespace arczoo_test
