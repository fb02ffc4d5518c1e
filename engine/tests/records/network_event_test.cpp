/*
 * Covers the JSON form of network events: an object with exactly one member, whose key names the
 * variant and whose value holds that variant's fields. Each variant is written, compared and read
 * back, then the reader is given looser and broken shapes. The shared helpers run the cases,
 * taking the write and read functions as arguments.
 */
#include "engine/records/network_event.hpp"

#include "engine/tests/records/record_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using test::kEntryJson;
using test::kPeerId;
using test::sample_entry;

// Serves both as the expected text of a written event and as the valid start of several refused
// inputs.
const std::string kFileShared = R"({"FileShared":{"entry":)" + kEntryJson + "}}";

TEST(NetworkEventRecord, EveryVariantIsWrittenExactlyAndReadBack) {
  const std::vector<std::pair<NetworkEvent, std::string>> cases = {
      {{NetworkEvent::FileShared{sample_entry()}}, kFileShared},
      {{NetworkEvent::PeerJoined{kPeerId}}, R"({"PeerJoined":{"peer_id":")" + kPeerId + R"("}})"},
      {{NetworkEvent::PeerLeft{kPeerId}}, R"({"PeerLeft":{"peer_id":")" + kPeerId + R"("}})"},
  };
  test::expect_written_and_read(cases, serialize_network_event, deserialize_network_event);
}

TEST(NetworkEventRecord, AcceptedShapes) {
  // The fields may come as a list in place of an object, and unknown fields inside the variant are
  // skipped, whatever their value.
  const std::vector<std::pair<std::string, NetworkEvent>> cases = {
      {R"({"FileShared":[)" + kEntryJson + "]}", {NetworkEvent::FileShared{sample_entry()}}},
      {R"( { "PeerJoined" : [ "p" ] } )" "\n", {NetworkEvent::PeerJoined{"p"}}},
      {R"({"PeerLeft":{"x":[{}],"peer_id":"p","y":null}})", {NetworkEvent::PeerLeft{"p"}}},
  };
  test::expect_read(cases, deserialize_network_event);
}

TEST(NetworkEventRecord, RefusedShapes) {
  // The first case cuts off the outer closing brace to add a second member. Unlike unknown fields,
  // a further member of the outer object is refused, since an event is one variant. Variant names
  // are case-sensitive, so "fileShared" is unknown. Faults inside the entry come through with
  // their own message.
  const std::vector<test::RefusedCase> cases = {
      {"a second member", kFileShared.substr(0, kFileShared.size() - 1) + R"(,"PeerLeft":{"peer_id":"p"}})",
       "expected `}` after the event, found `,`"},
      {"the bare variant name", R"("FileShared")", "invalid type: a string"},
      {"a list", "[" + kFileShared + "]", "invalid type: a list"},
      {"an empty object", "{}", "expected a string key, found `}`"},
      {"an unknown variant", R"({"fileShared":{"entry":{}}})", "unknown variant"},
      {"an empty field list", R"({"FileShared":[]})", "invalid length 0"},
      {"an entry lacking size", R"({"FileShared":{"entry":{"file_id":"f","title":"t","mime":"m"}}})",
       "missing field `size`"},
      {"a peer_id that is not text", R"({"PeerJoined":{"peer_id":7}})", "invalid type: a number, expected a string"},
      {"a repeated field", R"({"PeerJoined":{"peer_id":"a","peer_id":"a"}})", "duplicate field `peer_id`"},
      {"no closing brace", R"({"PeerLeft":{"peer_id":"p"})", "input ended, expected `}` after the event"},
      {"data after the event", kFileShared + "x", "trailing characters"},
      {"empty input", "", "input ended"},
  };
  test::expect_refused(cases, deserialize_network_event);
}

}  // namespace
}  // namespace quibex::engine
