// SPDX-License-Identifier: MIT
// The JSON codec: the writer's escaping byte by byte (every control
// character, malformed and overlong UTF-8, the _base64 siblings), lines cut
// in a fixed buffer that stay well-formed, and a reader that takes what
// the writer writes, refuses what is not JSON with a reason, and stays
// bounded on hostile nesting. An independent decoder (nlohmann-json)
// checks the writer's lines where the test must not trust our own reader.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/text/base64.h"

namespace {

// Drives the writer and the reader with small helpers and tables of input against expected text.
// Written gives one string as the writer puts it out, Parsed expects success and gives the value,
// and ParseFailure turns the outcome into a string, so accepted and refused inputs can share a
// table. The writer tests compare raw output or decode it independently, the reader tests follow,
// and the last tests join both halves. The tests share no state.
std::string Written(std::string_view bytes) {
  std::string out;
  json::Writer writer(out);
  writer.String(bytes);
  return out;
}

// Uses EXPECT because gtest's ASSERT cannot stand in a function that returns a value. After a
// failed parse the test goes on with a Null value, as Parse leaves its output alone then.
json::Value Parsed(std::string_view text) {
  json::Value value;
  json::ParseError error;
  EXPECT_TRUE(json::Parse(text, value, error)) << text << ": " << error.Text();
  return value;
}

// The word in brackets equals none of the reader's reasons, so comparing with it tells acceptance
// from refusal.
std::string ParseFailure(std::string_view text, const json::Limits& limits = {}) {
  json::Value value;
  json::ParseError error;
  if (json::Parse(text, value, error, limits)) return "(parsed)";
  return error.reason;
}

TEST(JsonWriter, EveryControlCharacterIsEscapedAsHex) {
  for (int c = 0; c < 0x20; ++c) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", static_cast<unsigned>(c));
    EXPECT_EQ(Written(std::string(1, static_cast<char>(c))), expected) << c;
  }
  // JSON does not require 0x7F to be escaped, and the reader takes it raw; the writer escapes it
  // all the same.
  EXPECT_EQ(Written("\x7F"), "\"\\u007f\"");
  EXPECT_EQ(Written("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(Written(" ~"), "\" ~\"");
}

struct Utf8Case {
  const char* what;
  std::string bytes, shown;
};

// Each byte that starts no well-formed sequence is one U+FFFD; what
// follows it is read afresh.
TEST(JsonWriter, MalformedUtf8BecomesOneReplacementPerByte) {
  const std::string r = "\xEF\xBF\xBD";
  // E2 82 z shows the rule: E2 lacks its third byte and becomes one mark, 82 starts nothing and
  // becomes another, and z survives. C3 C3 A9 loses just its first byte, since the second begins a
  // good pair. The last two rows pin the other side: valid text passes unchanged, up to U+10FFFF.
  const std::vector<Utf8Case> cases = {
      {"a stray continuation byte", "a\x80z", "a" + r + "z"},
      {"overlong two bytes", "\xC0\xAF", r + r},
      {"overlong two bytes, C1", "\xC1\xBF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"overlong four bytes", "\xF0\x80\x80\xAF", r + r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 and above", "\xF5\xFF", r + r},
      {"cut at the end", "x\xE2\x82", "x" + r + r},
      {"cut before ASCII", "\xE2\x82z", r + r + "z"},
      {"a lead byte before a lead byte", "\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"well-formed, two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the last characters", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = Written(c.bytes);
    EXPECT_EQ(line, "\"" + c.shown + "\"");
    // The line must also be JSON to a foreign decoder, which throws if it is not.
    EXPECT_EQ(nlohmann::json::parse(line).get<std::string>(), c.shown);
  }
}

// A name that is no UTF-8 keeps its exact bytes beside its display form.
TEST(JsonWriter, ExactStringsGainABase64SiblingOnlyWhenNeeded) {
  // The explicit length 10 keeps the NUL and the x behind it, which a plain C string would lose.
  // NUL is well-formed UTF-8, so that name expects no sibling.
  const std::vector<std::string> names = {
      "/srv/plain",       "/srv/caf\xC3\xA9", "/srv/caf\xE9", "/srv/\xC0\xAF", std::string("/srv/nul\0x", 10),
      "/srv/\xED\xA0\x80"};
  for (const std::string& name : names) {
    std::string out;
    json::Writer writer(out);
    writer.BeginObject();
    writer.ExactString("host", name);
    writer.Key("n");
    writer.Integer(1);
    writer.EndObject();
    const nlohmann::json line = nlohmann::json::parse(out);
    // Recognises the malformed names by bytes peculiar to them in this list, not by checking
    // UTF-8. A valid name with one of these bytes, such as a character that starts with ED, would
    // be misjudged here.
    const bool valid = name.find('\xE9') == std::string::npos && name.find('\xC0') == std::string::npos &&
                       name.find('\xED') == std::string::npos;
    ASSERT_EQ(line.contains("host_base64"), !valid) << out;
    EXPECT_EQ(line["n"], 1) << out;
    if (valid) {
      EXPECT_EQ(line["host"], name);
      continue;
    }
    std::string bytes;
    ASSERT_TRUE(text::Base64Decode(line["host_base64"].get<std::string>(), bytes));
    EXPECT_EQ(bytes, name);
    // The second pattern begins at the quote that closes the host string; two characters on, past
    // quote and comma, the sibling's key must start. Equal positions mean nothing stands between
    // them.
    EXPECT_EQ(out.find("\"host_base64\""), out.find("\",\"host_base64\"") + 2) << "the sibling follows its key";
  }
}

TEST(JsonWriter, Cp437TextsAreUtf8) {
  std::string out;
  json::Writer writer(out);
  // Code page 437 has é at 0x82 and a light shade at 0xB0. 0x01 is expected as an escaped control
  // character, not as that page's picture glyph.
  writer.Cp437("Caf\x82 \xB0\x01");
  EXPECT_EQ(out, "\"Caf\xC3\xA9 \xE2\x96\x91\\u0001\"");
}

TEST(JsonWriter, NestingNumbersAndWords) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("a");
  writer.BeginArray();
  writer.Integer(std::numeric_limits<std::int64_t>::min());
  writer.Unsigned(std::numeric_limits<std::uint64_t>::max());
  // Empty containers among other items show that a comma comes before an opening bracket but not
  // after it.
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  // A whole float keeps its .0, without which it would read back as an integer. Infinity, below,
  // has no JSON form and becomes null.
  writer.Float(1);
  writer.Float(0.1);
  writer.Float(std::numeric_limits<double>::infinity());
  writer.EndArray();
  writer.Key("b");
  writer.Bool(true);
  writer.Key("c");
  writer.Bool(false);
  writer.Key("d");
  writer.Null();
  writer.Key("e");
  writer.BeginObject();
  writer.Key("x");
  // The byte FF gives six set bits, '/', then 110000, 'w', and two pad signs.
  writer.Base64("\xFF");
  writer.EndObject();
  writer.EndObject();
  writer.LineBreak();
  EXPECT_EQ(out,
            "{\"a\":[-9223372036854775808,18446744073709551615,{},[],1.0,0.1,null],\"b\":true,\"c\":false,"
            "\"d\":null,\"e\":{\"x\":\"/w==\"}}\n");
}

// In a fixed buffer long texts are cut a character at a time; the line
// still closes and parses, and no key is lost.
TEST(JsonWriter, AFixedBufferCutsTextsIntoAWellFormedLine) {
  // The fillers grow differently as a host: 0x01 to six characters, a quote to two, FF to a
  // three-byte mark with a base64 sibling. The last is plain and ends in a three-byte character.
  // Each is longer than the buffer even unescaped.
  for (const std::string& filler : {std::string(5000, '\x01'), std::string(5000, '\xFF'), std::string(5000, '"'),
                                    std::string(3000, 'x') + "\xE2\x82\xAC"}) {
    char buffer[1024];
    json::Writer writer(buffer, sizeof buffer);
    writer.BeginObject();
    writer.Key("event");
    writer.String("find");
    writer.ExactString("host", filler);
    writer.Key("virus");
    writer.Cp437(filler);
    writer.Key("n");
    writer.Integer(7);
    writer.EndObject();
    writer.LineBreak();
    EXPECT_TRUE(writer.Cut());
    const std::string_view text = writer.Text();
    ASSERT_LE(text.size(), sizeof buffer);
    ASSERT_EQ(text.back(), '\n');
    const nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["event"], "find");
    // Written after both long texts, so it shows that cutting them left room for later members.
    EXPECT_EQ(line["n"], 7);
    EXPECT_TRUE(line.contains("virus"));
  }
}

TEST(JsonReader, ReadsValuesOfEveryType) {
  // Covers each short escape, hex digits in both cases and a surrogate pair. u is the largest
  // 64-bit value and big is one more, so they lie on either side of the change to Float.
  const json::Value v = Parsed(
      " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20AC\\ud83d\\ude00\",\"i\":-12,\"u\":18446744073709551615,"
      "\"big\":18446744073709551616,\"f\":-1.5e2,\"t\":true,\"n\":null,\"a\":[1,[],{}],\"e\":{}} \r\n");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.StringOr("s", "?"), "a\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(v.IntegerOr("i", 0), -12);
  EXPECT_TRUE(v.Find("u")->IsUnsigned());
  EXPECT_FALSE(v.Find("u")->IsInteger()) << "past INT64_MAX";
  EXPECT_EQ(v.Find("u")->AsUnsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v.Find("big")->type(), json::Type::Float);
  EXPECT_EQ(v.Find("f")->AsFloat(), -150.0);
  EXPECT_TRUE(v.BoolOr("t", false));
  EXPECT_TRUE(v.Find("n")->IsNull());
  // Must stop here on failure, since At(2) below does not check its index.
  ASSERT_EQ(v.Find("a")->Size(), 3u);
  EXPECT_TRUE(v.Find("a")->At(2).IsObject());
  EXPECT_EQ(v.StringOr("missing", "fallback"), "fallback");
  // i exists but is a number, so StringOr falls back as if it were missing.
  EXPECT_EQ(v.StringOr("i", "not a string"), "not a string");
  EXPECT_EQ(std::string(Parsed("\"\\u0000\"").AsString()), std::string(1, '\0'));
  EXPECT_EQ(Parsed("{\"k\":1,\"k\":2}").IntegerOr("k", 0), 2) << "the last of a key given twice";
}

struct BadCase {
  const char* text;
  const char* reason;
};

TEST(JsonReader, RefusesWhatIsNoJsonWithAReason) {
  // The reason shows which function gave up: [1,] fails in Number, which meets the bracket in
  // place of a value, while {"a":1,} fails in Object, which wants a key. The row with 7F is an
  // accepted one: the reader refuses raw control characters below 0x20, and 7F is not among them.
  const std::vector<BadCase> cases = {
      {"", "unexpected end of input"},
      {"{\"a\":1} x", "text after the value"},
      {"{\"a\":1}{}", "text after the value"},
      {"{a:1}", "a key must be a string"},
      {"{\"a\" 1}", "':' expected after a key"},
      {"{\"a\":1 \"b\":2}", "',' or '}' expected"},
      {"[1 2]", "',' or ']' expected"},
      {"[1,]", "not a JSON value"},
      {"{\"a\":1,}", "a key must be a string"},
      {"tru", "not a JSON value"},
      {"nul", "not a JSON value"},
      {"01", "a number with a leading zero"},
      {"-", "not a JSON value"},
      {"1.", "digits expected after '.'"},
      {"1e", "digits expected in the exponent"},
      {"+1", "not a JSON value"},
      {"1e999", "a number out of range"},
      {"\"a\\x\"", "unknown escape"},
      {"\"\\u12\"", "\\u needs four hex digits"},
      {"\"\\ud800\"", "a high surrogate without its low one"},
      {"\"\\ud800\\u0041\"", "a high surrogate without its low one"},
      {"\"\\udc00\"", "a low surrogate without its high one"},
      {"\"a\nb\"", "a control character in a string"},
      {"\"\x7F\"", "(parsed)"},
      {"\"caf\xE9\"", "malformed UTF-8"},
      {"\"\xC0\xAF\"", "malformed UTF-8"},
      {"\"\xED\xA0\x80\"", "malformed UTF-8"},
      {"\"\xE2\x82\"", "malformed UTF-8"},
      {"\"open", "unexpected end of input in a string"},
  };
  for (const BadCase& c : cases) EXPECT_EQ(ParseFailure(c.text), c.reason) << c.text;
  json::Value value;
  json::ParseError error;
  // Counted from 0, the x stands at byte 5.
  ASSERT_FALSE(json::Parse("[1,2,x]", value, error));
  EXPECT_EQ(error.Text(), "at byte 5: not a JSON value");
}

// Every proper prefix of a line (a block cut anywhere) is refused.
TEST(JsonReader, EveryTruncationOfALineIsRefused) {
  const std::string line =
      "{\"item\":\"/c/caf\xC3\xA9\",\"item_base64\":\"L2MvY2Fmw6k=\",\"finds\":[{\"virus\":\"V\\u0001\",\"n\":-1.5e3}],"
      "\"ok\":true,\"size\":null}";
  // The whole line must parse, or the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(Parsed(line).IsObject());
  // Runs from the empty prefix to one byte short of the line. The object closes with the last
  // brace, so each prefix is incomplete; one cut also splits the two bytes of é.
  for (std::size_t n = 0; n < line.size(); ++n)
    EXPECT_NE(ParseFailure(line.substr(0, n)), "(parsed)") << line.substr(0, n);
}

// A hostile line can exhaust neither the stack (depth) nor the memory
// (bytes, values).
TEST(JsonReader, NestingAndSizeAreBounded) {
  json::Limits limits;
  limits.mostDepth = 64;
  EXPECT_EQ(ParseFailure(std::string(64, '[') + std::string(64, ']'), limits), "(parsed)");
  EXPECT_EQ(ParseFailure(std::string(65, '[') + std::string(65, ']'), limits), "nested too deep");
  // Left open, so without the bound the reason would be the end of input; the reader stops at the
  // 65th bracket instead.
  EXPECT_EQ(ParseFailure(std::string(200000, '['), limits), "nested too deep");
  std::string objects;
  // Five bytes a round make 1,000,000, below the default mostBytes, so it is the depth that
  // refuses.
  for (int k = 0; k < 200000; ++k) objects += "{\"a\":";
  EXPECT_EQ(ParseFailure(objects, limits), "nested too deep");
  limits.mostBytes = 8;
  EXPECT_EQ(ParseFailure("\"123456789\"", limits), "longer than 8 bytes");
  json::Limits few;
  // The array, the 1 and the inner object make three values; the member's 2 is the fourth.
  few.mostValues = 3;
  EXPECT_EQ(ParseFailure("[1,{}]", few), "(parsed)");
  EXPECT_EQ(ParseFailure("[1,{\"a\":2}]", few), "too many values");
}

// What the writer writes, the reader gives back; the reader agrees with
// an independent decoder on the values.
TEST(JsonCodec, RoundTripsThroughTheWriter) {
  json::Value record = json::Value::NewObject();
  record.Add("item", json::Value::OfString("/c/a \"b\"\\ \x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"));
  record.Add("nul", json::Value::OfString(std::string("a\0b", 3)));
  json::Value finds = json::Value::NewArray();
  json::Value find = json::Value::NewObject();
  find.Add("virus", json::Value::OfString("V"));
  find.Add("area", json::Value::OfString("file"));
  finds.Push(find);
  finds.Push(json::Value::OfInteger(std::numeric_limits<std::int64_t>::min()));
  finds.Push(json::Value::OfUnsigned(std::numeric_limits<std::uint64_t>::max()));
  finds.Push(json::Value::OfFloat(0.1));
  // A whole number that reads back as a Float only if the writer gives it a fraction or an
  // exponent.
  finds.Push(json::Value::OfFloat(-2.0));
  finds.Push(json::Value::OfFloat(1e300));
  finds.Push(json::Value::OfBool(false));
  finds.Push(json::Value());
  record.Add("finds", finds);
  record.Add("errors", json::Value::NewArray());
  record.Add("meta", json::Value::NewObject());
  std::string text;
  json::Writer writer(text);
  json::Write(writer, record);
  // Compares types and order as well as contents, so a number that changed its type on the way
  // would fail.
  EXPECT_EQ(Parsed(text), record) << text;
  const nlohmann::ordered_json independent = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(independent["item"], record.Find("item")->AsString());
  EXPECT_EQ(independent["nul"], record.Find("nul")->AsString());
  EXPECT_EQ(independent["finds"][1], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(independent["finds"][5], 1e300);
  EXPECT_TRUE(independent["finds"][4].is_number_float()) << text;
}

TEST(JsonCodec, IntegersCompareByValue) {
  // Holds because OfInteger stores 5 as Unsigned. A Float keeps its own type, so the last check is
  // unequal though both are 1.
  EXPECT_EQ(json::Value::OfInteger(5), json::Value::OfUnsigned(5));
  EXPECT_FALSE(json::Value::OfInteger(-1) == json::Value::OfUnsigned(1));
  EXPECT_FALSE(json::Value::OfFloat(1) == json::Value::OfUnsigned(1));
}

}  // namespace
