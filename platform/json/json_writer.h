// SPDX-License-Identifier: MIT
#pragma once
// The one writer of the kit's JSON lines: the scanner's report, the
// supervisor's closing error line and zentrova-collection's item lines all
// go through it, so every line follows one escaping rule:
//
// - '"' and '\' are escaped with a backslash; every control character
//   (0x00-0x1F and DEL) is written as \u00xx (lower-case hex), so a line
//   never holds a raw control byte, line breaks included;
// - well-formed UTF-8 passes as it is; every byte that starts no
//   well-formed sequence (a stray continuation byte, an overlong form, a
//   surrogate, past U+10FFFF, a cut sequence) becomes U+FFFD, byte by byte;
// - a host name that is no valid UTF-8 therefore loses bytes in its display
//   form: ExactString adds the sibling key "<key>_base64" with the exact
//   bytes (platform/text/base64.h), so a reader can still find the file;
// - code page 437 texts (DOS paths, virus names) are written as UTF-8.
//
// A writer over a fixed buffer allocates nothing (the report writes from
// its failure paths): the contents of strings stop PunctuationRoom bytes
// short of the end, each escaped character whole or not at all, so a line
// with cut texts still closes well-formed. A writer over a string grows it
// and cuts nothing. Nesting is tracked in a fixed array of MostDepth
// levels; the kit's lines nest three deep.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  static constexpr std::size_t MostDepth = 32;
  /// What a fixed buffer keeps free of string contents for the punctuation
  /// that closes the line.
  static constexpr std::size_t PunctuationRoom = 256;

  /// Writes into buffer[0, capacity) (capacity well above PunctuationRoom).
  Writer(char* buffer, std::size_t capacity);
  /// Appends to out, which grows.
  explicit Writer(std::string& out);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Objects and arrays; a value inside an object follows its Key.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  /// A member's name (escaped as a string); the next value is its value,
  /// so a member is one line: writer.Key("tested").Integer(n).
  Writer& Key(std::string_view name);

  /// Bytes (UTF-8 or not) as a string, by the rule at the top.
  void String(std::string_view bytes);
  /// A string the program chose (a short word: an event, an area), written
  /// whole even where a fixed buffer cuts texts, like the punctuation.
  void Word(std::string_view word);
  /// A code page 437 text as a string.
  void Cp437(std::string_view text);
  /// A string in pieces: BeginString, any Utf8Piece and Cp437Piece, EndString.
  void BeginString();
  void Utf8Piece(std::string_view bytes);
  void Cp437Piece(std::string_view text);
  void EndString();
  /// The base64 of bytes as a string.
  void Base64(std::string_view bytes);
  /// Key and String(bytes), and when bytes are no valid UTF-8 the key
  /// "<key>_base64" with their base64.
  void ExactString(std::string_view key, std::string_view bytes);

  void Integer(std::int64_t value);
  void Unsigned(std::uint64_t value);
  /// A finite number (shortest exact form, always with a fraction or an
  /// exponent, so it reads back as a fraction); NaN and infinities as null.
  void Float(double value);
  void Bool(bool value);
  void Null();

  /// Ends the line with a line break (after the outermost value).
  void LineBreak();

  /// The text written so far (for a string writer, the whole string).
  std::string_view Text() const;
  /// True when a fixed buffer had no room for some text (it was cut).
  bool Cut() const { return cut_; }

 private:
  void Punctuation(std::string_view text);
  void Content(std::string_view text);
  void Append(std::string_view text, std::size_t limit);
  void BeforeValue();
  void Open(char bracket);
  std::size_t ContentLimit() const;
  void Close(char bracket);
  void Ascii(char c);

  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::string* grown_ = nullptr;
  bool cut_ = false;
  bool afterKey_ = false;
  bool whole_ = false;  // a key or a word: never cut
  std::size_t depth_ = 0;
  bool started_[MostDepth] = {};  // the level has a member or item already
};

}  // namespace json
