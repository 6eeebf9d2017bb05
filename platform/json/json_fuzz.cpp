// SPDX-License-Identifier: MIT
// libFuzzer target: the JSON reader on any bytes, and the round trip
// through the writer. What the reader takes, written again, reads back as
// the same value and writes the same text (parse(write(x)) == x); the
// input as one string's bytes (a host name from anywhere) written whole or
// into a small fixed buffer always reads back, with its exact bytes in the
// _base64 sibling. Nothing may crash, read out of bounds or recurse
// without bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/text/base64.h"
#include "platform/text/terminal_escape.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string WrittenValue(const json::Value& value) {
  std::string text;
  json::Writer writer(text);
  json::Write(writer, value);
  return text;
}

void RoundTripAsJson(std::string_view input) {
  json::Limits limits;
  limits.mostDepth = 32;
  json::Value value;
  json::ParseError error;
  if (!json::Parse(input, value, error, limits)) {
    Check(!error.reason.empty() && error.offset <= input.size());
    return;
  }
  const std::string text = WrittenValue(value);
  json::Value again;
  Check(json::Parse(text, again, error, limits));
  Check(again == value);
  Check(WrittenValue(again) == text);
}

void RoundTripAsName(std::string_view bytes) {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.ExactString("host", bytes);
  writer.EndObject();
  json::Value value;
  json::ParseError error;
  Check(json::Parse(text, value, error));
  const json::Value* shown = value.Find("host");
  Check(shown && shown->IsString() && text::IsValidUtf8(shown->AsString()));
  if (text::IsValidUtf8(bytes)) {
    Check(shown->AsString() == bytes && !value.Find("host_base64"));
  } else {
    const json::Value* exact = value.Find("host_base64");
    std::string decoded;
    Check(exact && exact->IsString() && text::Base64Decode(exact->AsString(), decoded) && decoded == bytes);
  }

  // A small fixed buffer cuts the texts and keeps the line whole.
  char buffer[1024];
  const std::size_t capacity = json::Writer::PunctuationRoom + 64 + bytes.size() % 700;
  json::Writer cut(buffer, capacity);
  cut.BeginObject();
  cut.Key("event");
  cut.Word("find");
  cut.ExactString("host", bytes);
  cut.Key("virus");
  cut.Cp437(bytes);
  cut.EndObject();
  cut.LineBreak();
  Check(cut.Text().size() <= capacity && !cut.Text().empty() && cut.Text().back() == '\n');
  Check(json::Parse(cut.Text(), value, error));
  Check(value.StringOr("event", "") == "find");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTripAsJson(input);
  RoundTripAsName(input);
  return 0;
}
