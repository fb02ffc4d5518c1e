// Records and providers across several nodes on 127.0.0.1.
#include "engine/tests/node/node_fixture.hpp"
#include "p2p/tests/core/test_fixtures.hpp"

#include <algorithm>
#include <chrono>

namespace quibex::engine::test {
namespace {

using namespace std::chrono_literals;
using p2p::test::bytes_of;

// Builds a star: n1 to n5 are told of n0 alone, so whatever they know of each other they learnt
// through the network.
class RecordsTest : public NodeTest {
 protected:
  // Six nodes, each bootstrapped to the first, every one identified by the first.
  std::vector<RunningNode> six_nodes() {
    std::vector<RunningNode> nodes;
    nodes.push_back(start("n0"));
    for (int i = 1; i < 6; ++i) {
      nodes.push_back(start("n" + std::to_string(i), {nodes.front().address()}));
      // Each new node waits for n0 before the next one starts. EXPECT is used because ASSERT
      // returns without a value, which a function returning the nodes does not allow.
      EXPECT_TRUE(run(nodes.back().node.client.wait_for_identify(nodes.front().node.peer_id, 10)));
    }
    return nodes;
  }
};

TEST_F(RecordsTest, ARecordPutOnOneNodeIsFoundFromEveryOther) {
  auto nodes = six_nodes();
  const auto key = bytes_of("manifest:" + std::string(64, 'a'));
  const auto value = bytes_of(R"({"file_id":"a"})");
  auto put = run(nodes[3].node.client.put_record(key, value));
  // Five peers cannot make a majority of twenty; the record is stored on them all the same.
  if (!put) {
    EXPECT_NE(put.error().message().find("QuorumFailed"), std::string::npos) << put.error().message();
    // A majority of twenty is eleven, so five peers may fail the quorum, but an empty success list
    // would mean that nobody stored the record.
    EXPECT_EQ(put.error().message().find("success: []"), std::string::npos) << put.error().message();
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto got = run(nodes[i].node.client.get_record(key));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    // Two layers: the result says whether the query worked, the optional inside it whether a
    // record was found.
    ASSERT_TRUE(got->has_value()) << i;
    EXPECT_EQ(**got, value) << i;
  }
  // A key nobody stored is a successful query with an empty optional, not an error.
  auto missing = run(nodes[5].node.client.get_record(bytes_of("kw:nothing")));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RecordsTest, AnAnnouncedProviderIsFoundFromAnotherNode) {
  auto nodes = six_nodes();
  const std::string chunk(64, 'b');
  ASSERT_TRUE(run(nodes[2].node.client.announce(chunk)));
  std::vector<p2p::PeerId> providers;
  // The announcement travels on its own; look until it has arrived.
  for (int attempt = 0; attempt < 50 && providers.empty(); ++attempt) {
    // No providers yet is an empty list, not an error, so the loop can ask again: up to 50 times
    // with 50 ms between, about 2.5 s of pauses.
    auto found = run(nodes[4].node.client.find_providers(chunk));
    ASSERT_TRUE(found) << found.error().message();
    providers = *found;
    if (providers.empty()) std::this_thread::sleep_for(50ms);
  }
  // Compares the whole list, so a duplicate or a second provider would fail too.
  EXPECT_EQ(providers, (std::vector<p2p::PeerId>{nodes[2].node.peer_id}));
}

TEST_F(RecordsTest, ALoneNodeCannotStoreAndOversizedValuesAreRefusedAtOnce) {
  auto lone = start("lone");
  const auto started_at = std::chrono::steady_clock::now();
  auto put = run(lone.node.client.put_record(bytes_of("kw:alone"), bytes_of("[]")));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message().find("QuorumFailed"), std::string::npos) << put.error().message();
  // With no peers the success list is empty, unlike the partial failure that the six nodes may
  // report.
  EXPECT_NE(put.error().message().find("success: []"), std::string::npos) << put.error().message();
  // Within the query time-out (15 s nominal, fast clock here).
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2s);

  // The limit is 65 * 1024 = 66,560 bytes; this value is one byte over and is refused for its
  // size, before any quorum counts.
  auto too_large = run(lone.node.client.put_record(bytes_of("kw:big"), Bytes(66'561, 'x')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "ValueTooLarge");
  // Exactly at the limit the value passes the size check, so the lone node fails for want of peers
  // instead.
  auto largest = run(lone.node.client.put_record(bytes_of("kw:big"), Bytes(66'560, 'x')));
  ASSERT_FALSE(largest);
  EXPECT_NE(largest.error().message().find("QuorumFailed"), std::string::npos);
}

}  // namespace
}  // namespace quibex::engine::test
