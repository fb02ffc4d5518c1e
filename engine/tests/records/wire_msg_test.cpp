/*
 * Checks the JSON form of chunk requests and responses in both directions: exact text when
 * written, the looser shapes accepted when read, and refused texts with the error each should
 * give. The tables go to shared helpers together with the function under test, so a new case is
 * usually one more row. The nesting test calls the reader itself, because its input is built to a
 * chosen depth.
 */
#include "engine/records/wire_msg.hpp"

#include "engine/tests/records/record_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using test::kChunkA;
using test::kPeerId;
using Req = WireMsg::ChunkReq;
using Resp = WireMsg::ChunkResp;

// The quotes are added without any escaping, so these identifiers must hold no quote or backslash.
const std::string kPeer = "\"" + kPeerId + "\"";
const std::string kChunkJson = "\"" + kChunkA + "\"";

TEST(WireMsgRecord, EveryKeyIsWrittenAndReadBack) {
  // An absent optional is written as null, not left out, and the keys have a fixed order because
  // the text is compared whole.
  const std::vector<std::pair<WireMsg, std::string>> cases = {
      {{Req{kPeerId, kChunkA}}, R"({"t":"req","from":)" + kPeer + R"(,"chunk":)" + kChunkJson + "}"},
      {{Resp{kPeerId, kChunkA, true, "AAEC", std::nullopt}},
       R"({"t":"resp","to":)" + kPeer + R"(,"chunk":)" + kChunkJson + R"(,"ok":true,"data_b64":"AAEC","err":null})"},
      {{Resp{kPeerId, kChunkA, false, std::nullopt, "chunk not found"}},
       R"({"t":"resp","to":)" + kPeer + R"(,"chunk":)" + kChunkJson +
           R"(,"ok":false,"data_b64":null,"err":"chunk not found"})"},
  };
  test::expect_written_and_read(cases, serialize_wire_msg, deserialize_wire_msg);
}

TEST(WireMsgRecord, AcceptedShapes) {
  // Objects may have their keys in any order, with the tag last, and may carry unknown keys or
  // those of the other message. Missing optionals read as nullopt. A "t" nested inside another
  // value does not count as the tag.
  const std::vector<std::pair<std::string, WireMsg>> cases = {
      {R"({"chunk":"c","ok":true,"to":"p","t":"resp"})", {Resp{"p", "c", true, std::nullopt, std::nullopt}}},
      {R"({"to":"x","ok":false,"t":"req","chunk":"c","from":"p"})", {Req{"p", "c"}}},
      {R"({"t":"resp","from":"x","to":"p","chunk":"c","ok":false,"data_b64":null,"err":"e"})",
       {Resp{"p", "c", false, std::nullopt, "e"}}},
      {R"(["req","p","c"])", {Req{"p", "c"}}},
      {R"( ["resp","p","c",true,"AA==",null] )", {Resp{"p", "c", true, "AA==", std::nullopt}}},
      {R"({"x":{"t":"resp"},"t":"req","from":"p","chunk":"c"})", {Req{"p", "c"}}},
  };
  test::expect_read(cases, deserialize_wire_msg);
}

TEST(WireMsgRecord, RefusedShapes) {
  // Lists go by position, so the optionals that an object may omit must be present there: a
  // response of four elements is refused. A repeated key is refused even when both values agree,
  // and the value of an ignored key must still be valid JSON.
  const std::vector<test::RefusedCase> cases = {
      {"tag in capitals", R"({"t":"REQ","from":"p","chunk":"c"})", "unknown variant"},
      {"tag as a word", R"({"t":"request","from":"p","chunk":"c"})", "unknown variant"},
      {"tag as a number", R"({"t":1,"from":"p","chunk":"c"})", "invalid type: a number, expected `req` or `resp`"},
      {"no tag", R"({"from":"p","chunk":"c"})", "missing field `t`"},
      {"tag twice", R"({"t":"req","from":"p","chunk":"c","t":"req"})", "duplicate field `t`"},
      {"request without chunk", R"({"t":"req","from":"p","ok":true})", "missing field `chunk`"},
      {"response without ok", R"({"t":"resp","to":"p","chunk":"c"})", "missing field `ok`"},
      {"field twice", R"({"t":"req","from":"p","from":"p","chunk":"c"})", "duplicate field `from`"},
      {"ok as text", R"({"t":"resp","to":"p","chunk":"c","ok":"true"})", "expected a boolean"},
      {"data as a number", R"({"t":"resp","to":"p","chunk":"c","ok":true,"data_b64":5})", "expected a string or null"},
      {"list without the optional values", R"(["resp","p","c",true])", "invalid length 4"},
      {"request list too long", R"(["req","p","c","x"])", "invalid length above 3"},
      {"empty list", "[]", "invalid length 0"},
      {"bare tag", R"("req")", "invalid type: a string"},
      {"malformed value of an unknown key", R"({"t":"req","from":"p","chunk":"c","x":[1,]})", "expected a value"},
      {"second message", R"(["req","p","c"]["req","p","c"])", "trailing characters"},
  };
  test::expect_refused(cases, deserialize_wire_msg);
}

TEST(WireMsgRecord, AtMost127ContainersOpenAtOnce) {
  // The message's own object counts as the first.
  auto with_nesting = [](std::size_t inner) {
    // The brackets always balance, so depth alone can make this text fail: an inner count of 2
    // gives "x":[[]].
    return R"({"t":"req","from":"p","chunk":"c","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  // 126 lists inside the message's object make 127 open containers, the deepest text still read.
  const auto at_limit = deserialize_wire_msg(with_nesting(126));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, (WireMsg{Req{"p", "c"}}));
  // One more list makes 128 and must be refused.
  const auto past_limit = deserialize_wire_msg(with_nesting(127));
  ASSERT_FALSE(past_limit);
  EXPECT_NE(past_limit.error().find("nesting deeper than 127 levels"), std::string::npos) << past_limit.error();
}

}  // namespace
}  // namespace quibex::engine
