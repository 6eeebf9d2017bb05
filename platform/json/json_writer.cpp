// SPDX-License-Identifier: MIT
#include "platform/json/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/base64.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace json {

// Turns a series of calls into JSON text in memory that the caller owns and must keep alive. Each
// value first passes BeforeValue, which settles the comma from afterKey_ and the open level's
// started_ flag; Key settles its own comma and leaves afterKey_ set for the value that follows.
// Punctuation may fill a fixed buffer to its end, while Content stops earlier unless whole_ is
// set. The caller pairs Begin and End calls and puts a Key before each value in an object.
Writer::Writer(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

Writer::Writer(std::string& out) : grown_(&out) {}

// With a string behind the writer, a later write may reallocate it and leave this view dangling.
std::string_view Writer::Text() const { return grown_ ? std::string_view(*grown_) : std::string_view(buffer_, used_); }

void Writer::Append(std::string_view text, std::size_t limit) {
  if (grown_) {
    grown_->append(text);
    return;
  }
  // used_ may already lie past a content limit, since punctuation enters the reserve; the sum
  // still compares rightly where limit - used_ would wrap.
  if (used_ + text.size() > limit) {
    cut_ = true;
    return;
  }
  std::memcpy(buffer_ + used_, text.data(), text.size());
  used_ += text.size();
}

void Writer::Punctuation(std::string_view text) { Append(text, capacity_); }

// Keys and words are punctuation: only the texts of values are cut.
void Writer::Content(std::string_view text) { Append(text, whole_ ? capacity_ : ContentLimit()); }

// A capacity of 1024 gives string contents 768 bytes; at 256 or less the limit is 0, not a wrapped
// difference.
std::size_t Writer::ContentLimit() const { return capacity_ > PunctuationRoom ? capacity_ - PunctuationRoom : 0; }

// A value inside an array follows a comma unless it is the first; inside an
// object its key has placed it.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0 || depth_ > MostDepth) return;
  if (started_[depth_ - 1]) Punctuation(",");
  started_[depth_ - 1] = true;
}

void Writer::Open(char bracket) {
  // The comma belongs to the enclosing level, so this must run before depth_ grows.
  BeforeValue();
  Punctuation(std::string_view(&bracket, 1));
  ++depth_;
  // Clears what an earlier sibling left at this depth: in [[1],[2]] the 2 would otherwise get a
  // comma.
  if (depth_ <= MostDepth) started_[depth_ - 1] = false;
}

void Writer::Close(char bracket) {
  afterKey_ = false;
  if (depth_ > 0) --depth_;
  Punctuation(std::string_view(&bracket, 1));
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

Writer& Writer::Key(std::string_view name) {
  if (depth_ > 0 && depth_ <= MostDepth) {
    if (started_[depth_ - 1]) Punctuation(",");
    started_[depth_ - 1] = true;
  }
  afterKey_ = false;
  Punctuation("\"");
  whole_ = true;
  Utf8Piece(name);
  whole_ = false;
  Punctuation("\":");
  afterKey_ = true;
  return *this;
}

void Writer::Ascii(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (c == '"' || c == '\\') {
    const char escaped[2] = {'\\', c};
    Content(std::string_view(escaped, 2));
  } else if (byte < 0x20 || byte == 0x7F) {
    static constexpr char Hex[] = "0123456789abcdef";
    const char escaped[6] = {'\\', 'u', '0', '0', Hex[byte >> 4], Hex[byte & 0x0F]};
    Content(std::string_view(escaped, 6));
  } else {
    Content(std::string_view(&c, 1));
  }
}

void Writer::BeginString() {
  BeforeValue();
  Punctuation("\"");
}

void Writer::EndString() { Punctuation("\""); }

// Each call looks only at its own bytes, so a sequence must not be split over two calls.
void Writer::Utf8Piece(std::string_view bytes) {
  std::size_t k = 0;
  while (k < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[k]) < 0x80) {
      Ascii(bytes[k]);
      ++k;
      continue;
    }
    const std::size_t length = text::Utf8SequenceLength(bytes.substr(k));
    if (length == 0) {
      Content("\xEF\xBF\xBD");
      ++k;
    } else {
      Content(bytes.substr(k, length));
      k += length;
    }
  }
}

void Writer::Cp437Piece(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      // Control bytes become JSON escapes here too, not the code page's glyphs.
      Ascii(c);
      continue;
    }
    char utf8[4];
    Content(std::string_view(utf8, static_cast<std::size_t>(cp437::EncodeUtf8(cp437::ToUnicode(byte), utf8))));
  }
}

void Writer::String(std::string_view bytes) {
  BeginString();
  Utf8Piece(bytes);
  EndString();
}

void Writer::Word(std::string_view word) {
  BeginString();
  whole_ = true;
  Utf8Piece(word);
  // Left set, this would let later string contents use up the reserve.
  whole_ = false;
  EndString();
}

void Writer::Cp437(std::string_view text) {
  BeginString();
  Cp437Piece(text);
  EndString();
}

void Writer::Base64(std::string_view bytes) {
  BeginString();
  if (grown_) {
    grown_->append(text::Base64Encode(bytes));
  } else {
    const std::size_t before = used_;
    used_ = text::Base64EncodeInto(bytes, buffer_, used_, ContentLimit());
    // An unmoved position is read as no room; empty input moves nothing either, but loses nothing.
    if (used_ == before && !bytes.empty()) cut_ = true;
  }
  EndString();
}

void Writer::ExactString(std::string_view key, std::string_view bytes) {
  Key(key);
  String(bytes);
  if (text::IsValidUtf8(bytes)) return;
  // The name of the sibling key, built without allocation.
  constexpr std::string_view Suffix = "_base64";
  char name[64];
  // The suffix takes 7 of the 64 bytes, so a key of up to 57 bytes gets the sibling.
  if (key.size() + Suffix.size() > sizeof name) return;
  std::copy(key.begin(), key.end(), name);
  std::copy(Suffix.begin(), Suffix.end(), name + key.size());
  Key(std::string_view(name, key.size() + Suffix.size())).Base64(bytes);
}

void Writer::Integer(std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  BeforeValue();
  Punctuation(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Writer::Unsigned(std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  BeforeValue();
  Punctuation(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Writer::Float(double value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  char digits[40];
  // The two bytes held back take the ".0" added below: 1.0 prints as "1" and becomes "1.0", while
  // 0.5 and 1e+300 stay as they are.
  char* end = std::to_chars(digits, digits + sizeof digits - 2, value).ptr;
  // "1" would read back as an integer: a fraction keeps it a fraction.
  if (!std::memchr(digits, '.', static_cast<std::size_t>(end - digits)) &&
      !std::memchr(digits, 'e', static_cast<std::size_t>(end - digits))) {
    *end++ = '.';
    *end++ = '0';
  }
  BeforeValue();
  Punctuation(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Writer::Bool(bool value) {
  BeforeValue();
  Punctuation(value ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  Punctuation("null");
}

void Writer::LineBreak() { Punctuation("\n"); }

}  // namespace json
