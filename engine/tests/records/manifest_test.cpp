/*
 * Pins down the manifest's JSON form byte for byte when written, and how far a reader may stray
 * from that form. Writing is tested first, compact and indented, then reading: accepted shapes,
 * refused inputs with part of their error text, and the position an error names. Expected texts
 * are pieced together from the fixture's identifiers, so they must change along with
 * sample_manifest(). The last test covers the large form, where the chunk list is left empty and a
 * second list of pieces follows it.
 */
#include "engine/records/manifest.hpp"

#include "engine/records/manifest_chunk_list.hpp"

#include "engine/tests/records/record_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using test::kChunkA;
using test::kChunkB;
using test::kFileId;
using test::RefusedCase;
using test::sample_manifest;

// Adds quotation marks but escapes nothing, so it suits only text that needs no escapes, such as
// the hexadecimal identifiers.
std::string q(const std::string& text) { return "\"" + text + "\""; }

// The sample manifest's members, compact, from "title" on.
const std::string kSampleTail =
    R"("title":"abc","mime":"text/plain","original_size":3,"chunk_size":262144,"chunks":[)" + q(kChunkA) + "]";

TEST(ManifestRecord, CompactFormIsExact) {
  EXPECT_EQ(serialize_manifest(sample_manifest(), JsonForm::Compact),
            R"({"file_id":)" + q(kFileId) + "," + kSampleTail + "}");
}

TEST(ManifestRecord, IndentedFormHasOneMemberPerLineAndNoFinalLineFeed) {
  Manifest manifest = sample_manifest();
  // A second chunk shows the comma between list elements and its absence after the last one.
  manifest.chunks.push_back(kChunkB);
  const std::string expected = "{\n"
                               "  \"file_id\": " + q(kFileId) + ",\n"
                               "  \"title\": \"abc\",\n"
                               "  \"mime\": \"text/plain\",\n"
                               "  \"original_size\": 3,\n"
                               "  \"chunk_size\": 262144,\n"
                               "  \"chunks\": [\n"
                               "    " + q(kChunkA) + ",\n"
                               "    " + q(kChunkB) + "\n"
                               "  ]\n"
                               "}";
  EXPECT_EQ(serialize_manifest(manifest, JsonForm::Indented), expected);
}

// An empty list stays on its key's line even in the indented form, with no line feed between the
// brackets.
TEST(ManifestRecord, EmptyChunkListIsWrittenAsEmptyBrackets) {
  Manifest manifest = sample_manifest();
  manifest.original_size = 0;
  manifest.chunks.clear();
  EXPECT_EQ(serialize_manifest(manifest, JsonForm::Compact),
            R"({"file_id":)" + q(kFileId) +
                R"(,"title":"abc","mime":"text/plain","original_size":0,"chunk_size":262144,"chunks":[]})");
  EXPECT_EQ(serialize_manifest(manifest, JsonForm::Indented),
            "{\n  \"file_id\": " + q(kFileId) +
                ",\n  \"title\": \"abc\",\n  \"mime\": \"text/plain\",\n  \"original_size\": 0,\n"
                "  \"chunk_size\": 262144,\n  \"chunks\": []\n}");
}

TEST(ManifestRecord, TextEscapesAreExactAndReadBack) {
  Manifest manifest = sample_manifest();
  // The title mixes characters that need an escape with some that must pass unchanged: the slash,
  // 0x7F and the two UTF-8 bytes of U+00E9.
  manifest.title = "q\"b\\n\nt\t\x01/\x7f\xC3\xA9\x08\x0C\r\x1F";
  const std::string written = serialize_manifest(manifest, JsonForm::Compact);
  EXPECT_NE(written.find(R"("title":"q\"b\\n\nt\t\u0001/)" "\x7f\xC3\xA9" R"(\b\f\r\u001f")"), std::string::npos)
      << written;
  for (JsonForm form : {JsonForm::Compact, JsonForm::Indented}) {
    const auto read = deserialize_manifest(serialize_manifest(manifest, form));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest);
  }
}

TEST(ManifestRecord, LargestValuesRoundTrip) {
  Manifest manifest = sample_manifest();
  // This is 2^64 - 1, the largest size the record can hold; one more is refused as out of range in
  // RefusedInputs. A reader that went through a double would lose the last digits.
  manifest.original_size = 18446744073709551615u;
  manifest.chunk_size = 0;
  const std::string written = serialize_manifest(manifest, JsonForm::Compact);
  EXPECT_NE(written.find(R"("original_size":18446744073709551615,"chunk_size":0,)"), std::string::npos);
  const auto read = deserialize_manifest(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, manifest);
}

TEST(ManifestRecord, AcceptedShapes) {
  const std::string id = q(kFileId);
  const std::string chunks = "[" + q(kChunkA) + "]";
  const Manifest sample = sample_manifest();
  // The record type is spelled out because it cannot be deduced from a braced list.
  test::expect_read<Manifest>(
      {
          // keys in reverse order
          {R"({"chunks":)" + chunks +
               R"(,"chunk_size":262144,"original_size":3,"mime":"text/plain","title":"abc","file_id":)" + id + "}",
           sample},
          // unknown keys holding any well-formed value
          {R"({"x":{"a":[1,-2.5e3,true,false,null,{}],"b":"\u00e9\"}"},"file_id":)" + id + R"(,"y":[],)" +
               kSampleTail + R"(,"z":-0})",
           sample},
          // the list of six values in declaration order
          {"[" + id + R"(,"abc","text/plain",3,262144,)" + chunks + "]", sample},
          // white space around every token
          {" \t\r\n{ \"file_id\" :\n" + id +
               " ,\t\"title\":\"abc\",\"mime\":\"text/plain\",\"original_size\": 3 ,\"chunk_size\":262144,"
               "\"chunks\":[ " + q(kChunkA) + " ] }\n",
           sample},
          // keys and values written with escapes
          {R"({"file\u005fid":)" + id + R"(,"\u0074itle":"abc","mime":"text\/plain",)"
               R"("original_size":3,"chunk_size":262144,"chunks":)" + chunks + "}",
           sample},
          // values are taken as they are: no check of lengths, sizes or the chunk size
          {R"({"file_id":"x","title":"","mime":"","original_size":5,"chunk_size":7,"chunks":["y","z"]})",
           Manifest{"x", "", "", 5, 7, {"y", "z"}}},
      },
      deserialize_manifest);
}

TEST(ManifestRecord, RefusedInputs) {
  // The inputs below vary this one valid record: cut short, extended or preceded by other bytes.
  const std::string id = q(kFileId);
  const std::string plain = R"({"file_id":)" + id + "," + kSampleTail + "}";
  // Pastes both arguments into the record as raw JSON, so a case can put a token of another kind,
  // such as null or a quoted 3, where the number belongs.
  auto with = [&](const std::string& size, const std::string& chunks = "[]") {
    return R"({"file_id":)" + id + R"(,"title":"abc","mime":"text/plain","original_size":)" + size +
           R"(,"chunk_size":262144,"chunks":)" + chunks + "}";
  };
  const std::vector<RefusedCase> cases = {
      {"chunks absent", R"({"file_id":)" + id + R"(,"title":"abc","mime":"m","original_size":3,"chunk_size":1})",
       "missing field `chunks`"},
      {"first absent field is named", R"({"file_id":)" + id + R"(,"mime":"m","original_size":3,"chunk_size":1})",
       "missing field `title`"},
      {"key in other case", R"({"file_id":)" + id + R"(,"Title":"abc","mime":"m","original_size":3,"chunk_size":1,"chunks":[]})",
       "missing field `title`"},
      {"repeated equal key", R"({"file_id":)" + id + R"(,"title":"abc","title":"abc",)" + kSampleTail.substr(14) + "}",
       "duplicate field `title`"},
      {"size with fraction", with("3.0"), "a fraction or an exponent"},
      {"size with exponent", with("3e0"), "a fraction or an exponent"},
      {"size as text", with(R"("3")"), "invalid type: a string, expected an unsigned integer"},
      {"negative size", with("-3"), "a negative number"},
      {"minus zero", with("-0"), "a negative number"},
      {"null size", with("null"), "invalid type: null, expected an unsigned integer"},
      {"size past 64 bits", with("18446744073709551616"), "number out of range"},
      {"size with leading zero", with("03"), "expected `,` or `}`, found `3`"},
      {"list of five values", "[" + id + R"(,"abc","text/plain",3,262144])", "invalid length 5, expected a list of 6 values"},
      {"list of seven values", "[" + id + R"(,"abc","text/plain",3,262144,[],1])", "invalid length above 6"},
      {"comma before closing bracket", "[" + id + R"(,"abc","text/plain",3,262144,[],])", "invalid length above 6"},
      {"empty list", "[]", "invalid length 0"},
      {"chunk that is not text", with("3", "[1]"),
       "invalid type: a number, expected a string"},
      {"chunk list as text", with("3", R"("a")"),
       "invalid type: a string, expected a list of chunk identifiers"},
      {"text in place of the record", R"("abc")", "invalid type: a string, expected a manifest"},
      {"second manifest after the first", plain + "\n" + plain, "trailing characters after the value at line 2 column 1"},
      {"empty input", "", "input ended, expected a value at line 1 column 1"},
      {"blanks and line feeds only", " \n\n  ", "input ended, expected a value at line 3 column 3"},
      {"byte-order mark", "\xEF\xBB\xBF" + plain, "expected a value, found byte 0xEF at line 1 column 1"},
      {"form feed as white space", "\f" + plain, "found byte 0x0C"},
      {"comma before closing brace", plain.substr(0, plain.size() - 1) + ",}", "expected a string key, found `}`"},
      {"malformed unknown value", R"({"x":[1,}})", "expected a value, found `}`"},
      {"unclosed object", plain.substr(0, plain.size() - 1), "input ended, expected `,` or `}`"},
      {"raw line feed in text", R"({"file_id":"a)" "\n" R"(b"})", "control character in a string at line 1 column 14"},
      {"text cut short", R"({"file_id":"abc)", "input ended inside a string"},
  };
  test::expect_refused(cases, deserialize_manifest);
}

TEST(ManifestRecord, ErrorNamesLineAndColumn) {
  const auto read = deserialize_manifest("{\n  \"title\": 3\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: a number, expected a string at line 2 column 12");
}

TEST(ManifestRecord, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const std::size_t depth = 1'000'000;
  // The brackets sit under an unknown key, where the value is skipped rather than stored. Skipping
  // must stop at the depth limit, since recursion through a million levels could overflow the
  // stack and end the test program.
  const std::string in_unknown_key = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto read = deserialize_manifest(in_unknown_key);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("nesting deeper than 127 levels"), std::string::npos) << read.error();
  // Here the brackets start at the record itself and never close. Only the refusal is checked, not
  // its text.
  EXPECT_FALSE(deserialize_manifest(std::string(depth, '[')));
}

TEST(ManifestRecord, LargeFormLeavesTheChunksOutAndListsThePiecesAfterThem) {
  // The order is the reverse of the identifiers' names and neither list equals the manifest's own
  // chunks, so sorting the pieces or writing the wrong list would show.
  const std::vector<std::string> pieces{kChunkB, kChunkA};
  const std::string record = serialize_large_manifest_record(sample_manifest(), pieces);
  EXPECT_EQ(record, R"({"file_id":)" + q(kFileId) +
                        R"(,"title":"abc","mime":"text/plain","original_size":3,"chunk_size":262144,"chunks":[],)"
                        R"("manifest_chunks":[)" + q(kChunkB) + "," + q(kChunkA) + "]}");

  // A reader of either form gets back what was written.
  auto listed = read_manifest_chunk_list(record);
  // There are two layers: the outer one tells whether the record could be read, the inner one
  // whether it carries a list of pieces.
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, pieces);
  // The ordinary reader accepts the large form as well, passing over manifest_chunks, and gives an
  // empty chunk list. A caller must therefore ask for the pieces separately to tell a large
  // manifest from an empty one.
  auto manifest = deserialize_manifest(record);
  ASSERT_TRUE(manifest) << manifest.error();
  auto expected = sample_manifest();
  expected.chunks.clear();
  EXPECT_EQ(*manifest, expected);
  auto plain = read_manifest_chunk_list(serialize_manifest(sample_manifest(), JsonForm::Compact));
  ASSERT_TRUE(plain);
  // A plain manifest is no error for the list reader: the read succeeds and the inner value is
  // absent.
  EXPECT_FALSE(*plain);
}

}  // namespace
}  // namespace quibex::engine
