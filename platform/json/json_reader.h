// SPDX-License-Identifier: MIT
#pragma once
// The one reader of the kit's JSON lines (what zentrova-collection reads
// back: the scanner's report, its own item lines for --resume and
// --merge). A small recursive-descent parser of RFC 8259 JSON over bytes
// that may come from anywhere (a cut block, a hostile report):
//
// - one value, with blanks around it and nothing else; the input must be
//   well-formed UTF-8 and strings hold no raw control characters;
// - \u escapes give UTF-8; a surrogate pair gives its one character, a
//   lone surrogate is an error (it has no UTF-8 form);
// - integers that fit are integers (Unsigned when not negative, within
//   64 bits), other numbers fractions; a number beyond a double's range is
//   an error; leading zeros are an error;
// - of a key given twice in one object, the last value counts (Find);
// - bounded: the input's length (Limits::mostBytes) and the nesting depth
//   (Limits::mostDepth) are checked, so a hostile line can neither hold
//   much memory beyond its own size nor exhaust the stack.
//
// A failure says where (the byte offset) and why, and gives no value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

class Writer;

enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

/// One JSON value as read. Small (one variant: a hostile line of tiny
/// values costs a bounded multiple of its length, see Limits).
class Value {
 public:
  Value() = default;
  static Value OfBool(bool value);
  static Value OfInteger(std::int64_t value);  ///< Unsigned when not negative
  static Value OfUnsigned(std::uint64_t value);
  static Value OfFloat(double value);
  static Value OfString(std::string value);
  static Value NewArray();
  static Value NewObject();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsBool() const { return type() == Type::Bool; }
  bool IsString() const { return type() == Type::String; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsObject() const { return type() == Type::Object; }
  /// An integer (signed or not) that fits std::int64_t.
  bool IsInteger() const;
  /// An integer that is not negative.
  bool IsUnsigned() const { return type() == Type::Unsigned; }

  /// The value when it is of that type, else false, 0 or empty.
  bool AsBool() const;
  std::int64_t AsInteger() const;
  std::uint64_t AsUnsigned() const;
  double AsFloat() const;
  const std::string& AsString() const;

  /// An array's items or an object's members, in order (0 for others).
  std::size_t Size() const;
  /// The k-th item of an array or the k-th member's value of an object.
  const Value& At(std::size_t k) const;
  /// An object's k-th key.
  const std::string& KeyAt(std::size_t k) const;

  /// An object's value of key (the last when given twice), or nullptr.
  const Value* Find(std::string_view key) const;
  /// The string at key, or fallback when there is none or it is no string.
  std::string StringOr(std::string_view key, std::string_view fallback) const;
  /// The integer at key, or fallback.
  std::int64_t IntegerOr(std::string_view key, std::int64_t fallback) const;
  /// The boolean at key, or fallback.
  bool BoolOr(std::string_view key, bool fallback) const;

  /// Appends to an array.
  void Push(Value item);
  /// Appends a member to an object.
  void Add(std::string key, Value value);

  /// Same type and contents; integers compare by value whatever their type.
  bool operator==(const Value& other) const;

 private:
  struct Member;
  using Items = std::vector<Value>;
  using Members = std::vector<Member>;
  // In the order of Type.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Items, Members> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

/// The bounds of one parse.
struct Limits {
  std::size_t mostBytes = 16 * 1024 * 1024;
  unsigned mostDepth = 64;
  /// Values in all (each costs about 40 bytes however short its text):
  /// more than any line of mostBytes the kit writes holds.
  std::size_t mostValues = std::size_t{1} << 20;
};

/// Why a parse failed.
struct ParseError {
  std::size_t offset = 0;  ///< the byte where it was found
  std::string reason;      ///< "unexpected end of input", ...
  /// "at byte N: reason".
  std::string Text() const;
};

/// Parses text as one JSON value into out; false with error on anything
/// else (see the top).
bool Parse(std::string_view text, Value& out, ParseError& error, const Limits& limits = {});

/// Writes value with writer (its strings by the writer's rule).
void Write(Writer& writer, const Value& value);

}  // namespace json
