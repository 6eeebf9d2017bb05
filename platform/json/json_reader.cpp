// SPDX-License-Identifier: MIT
#include "platform/json/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json/json_writer.h"
#include "platform/text/terminal_escape.h"

namespace json {

// Turns JSON text into a tree of values, hands the tree out through typed accessors and writes it
// back. Parse checks the length, then runs one Parser over the text; its functions recurse, share
// one cursor and one value counter, and move finished children into their parent. The first
// failure stores its reason and unwinds as a chain of false returns, so the caller's value is
// assigned after full success and not before. The accessors work on the variant inside Value,
// whose alternative index doubles as its type, and Write walks the same tree recursively.
Value Value::OfBool(bool value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::OfInteger(std::int64_t value) {
  // Non-negative numbers go to the unsigned alternative, so the signed one holds negatives and
  // nothing else. Equality depends on this: 5 made here and 5 made by OfUnsigned must land in the
  // same alternative.
  if (value >= 0) return OfUnsigned(static_cast<std::uint64_t>(value));
  Value v;
  v.data_ = value;
  return v;
}

Value Value::OfUnsigned(std::uint64_t value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::OfFloat(double value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::OfString(std::string value) {
  Value v;
  v.data_ = std::move(value);
  return v;
}

Value Value::NewArray() {
  Value v;
  v.data_ = Items{};
  return v;
}

Value Value::NewObject() {
  Value v;
  v.data_ = Members{};
  return v;
}

// A signed value fits by itself; an unsigned one must not exceed the largest int64. So
// 9223372036854775807 passes and 9223372036854775808 does not.
bool Value::IsInteger() const {
  if (type() == Type::Integer) return true;
  const auto* u = std::get_if<std::uint64_t>(&data_);
  return u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool Value::AsBool() const {
  const auto* b = std::get_if<bool>(&data_);
  return b && *b;
}

std::int64_t Value::AsInteger() const {
  // Past this test an unsigned value is at most INT64_MAX, so the cast below keeps it unchanged.
  if (!IsInteger()) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return static_cast<std::int64_t>(std::get<std::uint64_t>(data_));
}

std::uint64_t Value::AsUnsigned() const {
  const auto* u = std::get_if<std::uint64_t>(&data_);
  return u ? *u : 0;
}

double Value::AsFloat() const {
  const auto* f = std::get_if<double>(&data_);
  return f ? *f : 0;
}

const std::string& Value::AsString() const {
  static const std::string none;
  const auto* s = std::get_if<std::string>(&data_);
  return s ? *s : none;
}

std::size_t Value::Size() const {
  if (const auto* items = std::get_if<Items>(&data_)) return items->size();
  if (const auto* members = std::get_if<Members>(&data_)) return members->size();
  return 0;
}

// k must be below Size(), as the vectors are indexed without a check. On a value that is neither
// array nor object, std::get throws std::bad_variant_access.
const Value& Value::At(std::size_t k) const {
  if (const auto* members = std::get_if<Members>(&data_)) return (*members)[k].value;
  return std::get<Items>(data_)[k];
}

const std::string& Value::KeyAt(std::size_t k) const { return std::get<Members>(data_)[k].key; }

// The pointer leads into this value's own member list, so a later Add may leave it dangling.
const Value* Value::Find(std::string_view key) const {
  const auto* members = std::get_if<Members>(&data_);
  if (!members) return nullptr;
  // Searched from the back, so the later of two equal keys wins; Add keeps both. Testing before
  // decrementing lets the unsigned k end at 0.
  for (std::size_t k = members->size(); k-- > 0;)
    if ((*members)[k].key == key) return &(*members)[k].value;
  return nullptr;
}

std::string Value::StringOr(std::string_view key, std::string_view fallback) const {
  const Value* v = Find(key);
  return v && v->IsString() ? v->AsString() : std::string(fallback);
}

std::int64_t Value::IntegerOr(std::string_view key, std::int64_t fallback) const {
  const Value* v = Find(key);
  return v && v->IsInteger() ? v->AsInteger() : fallback;
}

bool Value::BoolOr(std::string_view key, bool fallback) const {
  const Value* v = Find(key);
  return v && v->IsBool() ? v->AsBool() : fallback;
}

void Value::Push(Value item) {
  if (auto* items = std::get_if<Items>(&data_)) items->push_back(std::move(item));
}

void Value::Add(std::string key, Value value) {
  if (auto* members = std::get_if<Members>(&data_)) members->push_back(Member{std::move(key), std::move(value)});
}

// The variants compare by alternative first, so Float 1 differs from Unsigned 1. Members compare
// in order: the same keys in another order are unequal.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

std::string ParseError::Text() const { return "at byte " + std::to_string(offset) + ": " + reason; }

namespace {

// The parser: one function per production of the grammar; each either
// consumes its value or sets the error and returns false.
class Parser {
 public:
  Parser(std::string_view text, const Limits& limits, ParseError& error)
      : text_(text), limits_(limits), error_(error) {}

  bool Document(Value& out) {
    Blanks();
    if (!Element(out, 0)) return false;
    Blanks();
    if (at_ != text_.size()) return Fail("text after the value");
    return true;
  }

 private:
  // Takes the offset from the cursor, so a caller that wants another place reported moves at_
  // first, as Escape and Number do.
  bool Fail(const char* reason) {
    error_.offset = at_;
    error_.reason = reason;
    return false;
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return text_[at_]; }
  void Blanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }
  bool Word(std::string_view word) {
    // substr stops at the end of the text, so a cut word such as tru compares unequal. What
    // follows is not looked at: truex matches here, and the x is refused further up.
    if (text_.substr(at_, word.size()) != word) return Fail("not a JSON value");
    at_ += word.size();
    return true;
  }

  bool Element(Value& out, unsigned depth) {
    if (AtEnd()) return Fail("unexpected end of input");
    // Counts containers and scalars alike, but not keys, which Object reads through String:
    // [1,{"a":2}] counts 4.
    if (++values_ > limits_.mostValues) return Fail("too many values");
    switch (Peek()) {
      // Depth grows with each container: the outermost bracket has depth 1, so a mostDepth of 64
      // admits 64 nested brackets and refuses the 65th.
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = Value::OfString(std::move(s));
        return true;
      }
      case 't': out = Value::OfBool(true); return Word("true");
      case 'f': out = Value::OfBool(false); return Word("false");
      case 'n': out = Value(); return Word("null");
      default: return Number(out);
    }
  }

  bool Object(Value& out, unsigned depth) {
    if (depth > limits_.mostDepth) return Fail("nested too deep");
    ++at_;
    out = Value::NewObject();
    Blanks();
    // An empty object is settled here, since the loop insists on a key. That also refuses the
    // trailing comma in {"a":1,}.
    if (!AtEnd() && Peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      Blanks();
      if (AtEnd()) return Fail("unexpected end of input");
      if (Peek() != '"') return Fail("a key must be a string");
      std::string key;
      if (!String(key)) return false;
      Blanks();
      if (AtEnd()) return Fail("unexpected end of input");
      if (Peek() != ':') return Fail("':' expected after a key");
      ++at_;
      Blanks();
      Value value;
      if (!Element(value, depth)) return false;
      out.Add(std::move(key), std::move(value));
      Blanks();
      if (AtEnd()) return Fail("unexpected end of input");
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("',' or '}' expected");
      ++at_;
    }
  }

  bool Array(Value& out, unsigned depth) {
    if (depth > limits_.mostDepth) return Fail("nested too deep");
    ++at_;
    out = Value::NewArray();
    Blanks();
    if (!AtEnd() && Peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      Blanks();
      Value item;
      // After a comma this demands another value: in [1,] it meets the bracket and ends in Number,
      // which refuses it.
      if (!Element(item, depth)) return false;
      out.Push(std::move(item));
      Blanks();
      if (AtEnd()) return Fail("unexpected end of input");
      if (Peek() == ']') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("',' or ']' expected");
      ++at_;
    }
  }

  bool Hex4(std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return Fail("unexpected end of input");
      const char c = text_[at_++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return Fail("\\u needs four hex digits");
      // Each digit shifts the earlier ones up four bits: 20AC grows as 0x2, 0x20, 0x20A, 0x20AC.
      value = value << 4 | digit;
    }
    return true;
  }

  // code must be no surrogate and at most 0x10FFFF, which UnicodeEscape ensures. The first byte
  // carries the top bits and each further one six more: 0x20AC gives E2 82 AC.
  static void PutUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // After "\u": one character, a surrogate pair taken as one.
  bool UnicodeEscape(std::string& out) {
    std::uint32_t code;
    if (!Hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a low surrogate without its high one");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u") return Fail("a high surrogate without its low one");
      at_ += 2;
      std::uint32_t low;
      if (!Hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate without its low one");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // largest pair gives 0x10FFFF.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    PutUtf8(code, out);
    return true;
  }

  bool Escape(std::string& out) {
    if (AtEnd()) return Fail("unexpected end of input");
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return UnicodeEscape(out);
      // Steps back so that the error points at the unknown letter, not behind it.
      default: --at_; return Fail("unknown escape");
    }
  }

  // Expects the cursor on the opening quote. Appends to out without clearing it, so callers pass
  // an empty string.
  bool String(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Fail("unexpected end of input in a string");
      // Unsigned, because a plain char may be signed, and bytes from 0x80 up would then count as
      // below 0x20.
      const auto byte = static_cast<std::uint8_t>(Peek());
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte == '\\') {
        ++at_;
        if (!Escape(out)) return false;
      } else if (byte < 0x20) {
        return Fail("a control character in a string");
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
        ++at_;
      } else {
        // A whole sequence is taken at once. Length 0 means malformed and must be refused, since
        // stepping on by 0 would loop forever.
        const std::size_t length = text::Utf8SequenceLength(text_.substr(at_));
        if (length == 0) return Fail("malformed UTF-8");
        out.append(text_.substr(at_, length));
        at_ += length;
      }
    }
  }

  // Sets no error itself; the caller knows which digits are missing and names them.
  bool Digits() {
    const std::size_t from = at_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++at_;
    return at_ > from;
  }

  // Walks the JSON grammar first and converts afterwards, because std::from_chars alone would
  // accept other forms, such as inf, and stop quietly before a bad tail.
  bool Number(Value& out) {
    const std::size_t from = at_;
    if (!AtEnd() && Peek() == '-') ++at_;
    if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("not a JSON value");
    if (Peek() == '0') {
      ++at_;
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') return Fail("a number with a leading zero");
    } else {
      Digits();
    }
    bool fraction = false;
    if (!AtEnd() && Peek() == '.') {
      ++at_;
      fraction = true;
      if (!Digits()) return Fail("digits expected after '.'");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++at_;
      fraction = true;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++at_;
      if (!Digits()) return Fail("digits expected in the exponent");
    }
    const char* first = text_.data() + from;
    const char* last = text_.data() + at_;
    // An integer that does not fit leaves this block and is read as a double: 18446744073709551616
    // becomes a Float. The sign picks the type, since from_chars takes no minus for an unsigned
    // one.
    if (!fraction) {
      if (*first == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = Value::OfInteger(value);
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = Value::OfUnsigned(value);
          return true;
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc{} || result.ptr != last || !std::isfinite(value)) {
      // Back to the first character, so the offset names where the number starts.
      at_ = from;
      return Fail("a number out of range");
    }
    out = Value::OfFloat(value);
    return true;
  }

  std::string_view text_;
  const Limits& limits_;
  ParseError& error_;
  // Stays at or below text_.size(); past it, text_.substr(at_) would throw.
  std::size_t at_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

bool Parse(std::string_view text, Value& out, ParseError& error, const Limits& limits) {
  error = ParseError{};
  if (text.size() > limits.mostBytes) {
    error.reason = "longer than " + std::to_string(limits.mostBytes) + " bytes";
    return false;
  }
  Value value;
  if (!Parser(text, limits, error).Document(value)) return false;
  out = std::move(value);
  return true;
}

// Recurses as deep as the value is nested. Parse bounds that by mostDepth; a tree built with Push
// and Add has no such bound.
void Write(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Type::Null: writer.Null(); return;
    case Type::Bool: writer.Bool(value.AsBool()); return;
    case Type::Integer: writer.Integer(value.AsInteger()); return;
    case Type::Unsigned: writer.Unsigned(value.AsUnsigned()); return;
    case Type::Float: writer.Float(value.AsFloat()); return;
    case Type::String: writer.String(value.AsString()); return;
    case Type::Array:
      writer.BeginArray();
      for (std::size_t k = 0; k < value.Size(); ++k) Write(writer, value.At(k));
      writer.EndArray();
      return;
    case Type::Object:
      writer.BeginObject();
      // Members go out in stored order with repeated keys kept, so that reading the text back can
      // give an equal tree.
      for (std::size_t k = 0; k < value.Size(); ++k) {
        writer.Key(value.KeyAt(k));
        Write(writer, value.At(k));
      }
      writer.EndObject();
      return;
  }
}

}  // namespace json
