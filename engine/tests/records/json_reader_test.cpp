/*
 * Drives JsonReader directly, without a record type on top, through its two ways past a value:
 * read_string, which decodes text, and skip_value, which passes over a value of whatever kind.
 * Faults come out as JsonFault exceptions, not as results. The skip tests use mark() to see how
 * far the reader has moved.
 */
#include "engine/records/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

// Reads one string that must be the whole input: finish() throws JsonFault if anything but the
// string is left.
std::string read_text(const std::string& json) {
  JsonReader reader(json);
  std::string text = reader.read_string();
  reader.finish();
  return text;
}

TEST(JsonReaderStrings, EscapesAndUtf8AreDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_text(json), text);
  }
}

TEST(JsonReaderStrings, MalformedTextIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\x")", "invalid escape"},
      {R"("\u12G4")", "invalid hexadecimal digit"},
      {R"("\ud800")", "lone leading surrogate"},
      {R"("\ud800\u0041")", "lone leading surrogate"},
      {R"("\udc00")", "lone trailing surrogate"},
      {"\"\xC0\x80\"", "invalid UTF-8"},          // overlong NUL
      {"\"\xE0\x80\xAF\"", "invalid UTF-8"},      // overlong slash
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8"},  // past U+10FFFF
      {"\"\xC3\"", "invalid UTF-8"},              // cut sequence
      {"\"\x80\"", "invalid UTF-8"},              // stray continuation byte
      {"\"\xFF\"", "invalid UTF-8"},
      {"\"a\tb\"", "control character in a string"},
      {R"("abc\)", "input ended inside a string"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    try {
      read_text(json);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const JsonFault& fault) {
      // Only a part of the message is compared, which leaves room for other text around it, such
      // as a position.
      EXPECT_NE(std::string(fault.what()).find(error), std::string::npos) << fault.what();
    }
  }
}

TEST(JsonReaderSkip, SkipsAnyWellFormedValueAndStopsAfterIt) {
  const std::vector<std::string> values = {
      R"({"a":[1,-0,2.5,-1e-3,3E+2,true,false,null,"x",{},[]],"b":{"c":{"d":[[]]}}})",
      R"([{"k":"v"},"}]",0])", "123", R"("text")", "null",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string input = value + " ,";
    JsonReader reader(input);
    reader.skip_value();
    // The blank after the value is consumed too, and the reader stops on the comma. For "123" the
    // input is "123 ,", and the mark is 4.
    EXPECT_EQ(reader.mark(), value.size() + 1);
  }
}

TEST(JsonReaderSkip, MalformedValuesAreRefused) {
  // Cases range from misplaced punctuation to cut words, incomplete numbers and containers that
  // never close. Skipping must check the grammar as strictly as reading does, not just count
  // brackets.
  const std::vector<std::string> values = {
      R"({"a" 1})", R"({"a":1,})", R"({1:2})", R"([1 2])", R"([1,])", "[}", "tru", "nul", "-", "1.", "1e", ".5",
      "+1",         "[",          R"({"a":)",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    JsonReader reader(value);
    EXPECT_THROW(reader.skip_value(), JsonFault);
  }
}

TEST(JsonReaderSkip, NestingIsBoundedAt127OpenContainers) {
  // Gives depth opening brackets and as many closing ones: nested(2) is "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string at_limit = nested(JsonReader::kMaxDepth);
  JsonReader accepting(at_limit);
  EXPECT_NO_THROW(accepting.skip_value());
  EXPECT_EQ(accepting.mark(), at_limit.size());
  // One level more is still well-formed JSON, so only the depth limit can refuse it.
  const std::string past_limit = nested(JsonReader::kMaxDepth + 1);
  JsonReader refusing(past_limit);
  EXPECT_THROW(refusing.skip_value(), JsonFault);
}

}  // namespace
}  // namespace quibex::engine
