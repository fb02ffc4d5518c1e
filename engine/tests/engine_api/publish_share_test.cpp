// The network half of a share against a scripted network loop: which operations it sends, in
// which order, what it logs, and how each answer changes the rest.
#include "engine/engine_api/publish_share.hpp"

#include "common/log_capture.hpp"
#include "engine/log_targets.hpp"
#include "engine/records/network_event.hpp"
#include "engine/tests/dht/fake_network_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

using testing::FakeNetworkLoop;
using namespace std::chrono_literals;

// Sixty-four times "f", a value the other entries in these tests avoid, so an entry of this file
// is recognized by its identifier alone.
const std::string kFileId(64, 'f');
// The empty list after "success" says that no peer stored the record. The key in the text is not
// the one used by the tests, so nothing may depend on it.
const std::string kQuorumFailed = "QuorumFailed { key: Key(b\"manifest:x\"), success: [], quorum: 11 }";

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Type and size are the same for every entry, so entries differ only in identifier and title.
SearchEntry entry_for(const std::string& file_id, const std::string& title) {
  return {file_id, title, "audio/mpeg", 100};
}

// Builds what the local half of a share would hand over. The chunk names need not be digests or
// fit the size; they only have to be recognizable in the list of operations. Without `pieces` the
// manifest counts as small enough for a single record.
LocalShare share_of(std::string title, std::vector<std::string> chunks, std::vector<std::string> pieces = {}) {
  LocalShare share;
  share.file_id = kFileId;
  // The title is copied, not moved, because the entry on the next line needs it too.
  share.manifest = Manifest{kFileId, title, "audio/mpeg", 100, 262'144, std::move(chunks)};
  share.entry = entry_for(kFileId, title);
  share.record.value = serialize_manifest(share.manifest, JsonForm::Compact);
  share.record.piece_ids = std::move(pieces);
  return share;
}

std::string entries_text(const std::vector<SearchEntry>& entries) {
  return serialize_search_entries(entries, JsonForm::Compact);
}

// The network as the share meets it: each put answers from its key's queue of error texts
// ("" stores; an empty queue stores), each get from its key's record, and every operation is
// written down as it arrives.
class ScriptedNetwork {
 public:
  // At a hundredfold speed a pause of 300 ms takes 3 ms, so tests with repeated attempts stay
  // quick. Only the test that measures the pauses asks for a slower network.
  explicit ScriptedNetwork(double speedup = 100.0)
      : loop_(runtime_, [this](DhtCommand&& command) { answer(std::move(command)); },
              testing::fast_timings(speedup)) {}

  // Fill this, like the two members below, before calling `publish`: the network side reads them
  // under the mutex, but the tests write them without it.
  std::map<std::string, std::vector<std::string>> put_failures;
  // A key can hold bytes, hold nothing or make the read fail. A key that is not listed is answered
  // as a successful read that found nothing.
  std::map<std::string, EngineResult<std::optional<Bytes>>> records;
  std::vector<std::string> failing_announcements;

  // Blocks until the share has ended, so the operations read afterwards are complete.
  EngineResult<void> publish(LocalShare share) {
    return runtime_.block_on(publish_share(loop_.client(), std::move(share)));
  }

  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  // Turns the script's text into a reply: the empty string is success, anything else becomes the
  // message of the error.
  static EngineResult<void> outcome(const std::string& error) {
    if (error.empty()) return {};
    return fail(EngineError(error));
  }

  // Writes each operation down before replying to it, under one lock. As the share waits for
  // replies, the list shows the order in which it moves on.
  void answer(DhtCommand&& command) {
    std::lock_guard lock(mutex_);
    if (auto* c = std::get_if<Publish>(&command)) {
      operations_.push_back("publish " + c->topic + " " + text_of(c->data));
      // No peer on the topic: the share must not care.
      c->reply.send(fail(EngineError("InsufficientPeers")));
    } else if (auto* c = std::get_if<PutRecord>(&command)) {
      const auto key = text_of(c->key);
      operations_.push_back("put " + key + " " + text_of(c->value));
      // Indexing creates an empty queue for a key without a script, and an empty queue means the
      // store succeeds.
      auto& failures = put_failures[key];
      std::string error;
      if (!failures.empty()) {
        error = failures.front();
        // Each attempt uses up one text. With {"Timeout"} the first put fails and the second
        // stores.
        failures.erase(failures.begin());
      }
      c->reply.send(outcome(error));
    } else if (auto* c = std::get_if<GetRecord>(&command)) {
      const auto key = text_of(c->key);
      operations_.push_back("get " + key);
      auto found = records.find(key);
      c->reply.send(found == records.end() ? EngineResult<std::optional<Bytes>>{std::nullopt} : found->second);
    } else if (auto* c = std::get_if<Announce>(&command)) {
      operations_.push_back("announce " + c->chunk_id);
      const bool fails = std::find(failing_announcements.begin(), failing_announcements.end(), c->chunk_id) !=
                         failing_announcements.end();
      c->reply.send(outcome(fails ? "no route" : ""));
    } else {
      // Marks the test as failed without ending it, and names the command by its place in the
      // variant.
      ADD_FAILURE() << "the share sent a command it has no use for: " << command.index();
    }
  }

  async::Runtime runtime_{2};
  std::mutex mutex_;
  std::vector<std::string> operations_;
  // Has to stay the last member: it is built after the runtime and mutex it works with, and
  // destroyed before them, so no callback meets a member that is already gone.
  FakeNetworkLoop loop_;
};

// Keeps only the lines of the engine API target and puts the level in front, so one comparison
// checks wording, level and order together.
std::vector<std::string> engine_lines(log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == log_target::kEngineApi) {
      lines.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.text);
    }
  }
  return lines;
}

// The title's words are taken once each, whatever their case, and in alphabetical order: "and",
// "rock", "roll". All three end with a stored record although two of them could not use the old
// one.
TEST(PublishShare, AnnouncesStoresAnnouncesProvidersAndMergesEachWordInTurn) {
  log::ScopedCapture capture;
  ScriptedNetwork network;
  // "and" holds something that is not a list of entries, "rock" a full list without this
  // file, and reading "roll" fails.
  std::vector<SearchEntry> full;
  // The identifiers run through "a" to "e" and so repeat ten times each, but none is this file's.
  // The repeats must survive the merge, which only removes entries of the file being shared.
  for (int i = 0; i < 50; ++i) full.push_back(entry_for(std::string(64, 'a' + i % 5), "old " + std::to_string(i)));
  network.records["kw:and"] = std::optional<Bytes>(bytes_of("{not json"));
  network.records["kw:rock"] = std::optional<Bytes>(bytes_of(entries_text(full)));
  network.records["kw:roll"] = fail(EngineError("Timeout { key: Key(b\"kw:roll\") }"));

  const auto share = share_of("Rock rock ROCK and Roll", {"c1", "c2", "c3"});
  ASSERT_TRUE(network.publish(share));

  std::vector<SearchEntry> merged{share.entry};
  // The new entry goes in front and the list stays at 50, so only 49 of the old entries fit and
  // the last one drops out.
  merged.insert(merged.end(), full.begin(), full.begin() + 49);
  // What is stored when the old record is not valid JSON or cannot be read: a list holding just
  // this file.
  const std::string alone = entries_text({share.entry});
  const std::vector<std::string> expected_operations{
      "publish quibex-files " + serialize_network_event(NetworkEvent{NetworkEvent::FileShared{share.entry}}),
      "put manifest:" + kFileId + " " + serialize_manifest(share.manifest, JsonForm::Compact),
      "announce c1",
      "announce c2",
      "announce c3",
      "get kw:and",
      "put kw:and " + alone,
      "get kw:rock",
      "put kw:rock " + entries_text(merged),
      "get kw:roll",
      "put kw:roll " + alone,
  };
  // The order matters as much as the content: the manifest is stored before its chunks are
  // announced, and the words come last, each read directly before it is written.
  EXPECT_EQ(network.operations(), expected_operations);

  const auto lines = engine_lines(capture);
  // The refused gossip publish adds no line here, so exactly seven remain, even though the network
  // answered it with an error.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "info manifest published to DHT (attempt 1)");
  EXPECT_EQ(lines[1], "info [engine] announcing provider for 3 chunks");
  // Only the beginning is compared, because the parser's own wording follows it; `rfind` with
  // position 0 tests for a prefix.
  EXPECT_EQ(lines[2].rfind("warning [engine] invalid JSON in kw index 'and': ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "debug kw index 'and' published (attempt 1)");
  EXPECT_EQ(lines[4], "debug kw index 'rock' published (attempt 1)");
  EXPECT_EQ(lines[5], "warning DHT get(kw:roll) failed (ignored): Timeout { key: Key(b\"kw:roll\") }");
  EXPECT_EQ(lines[6], "debug kw index 'roll' published (attempt 1)");
}

TEST(PublishShare, AWordWhoseRecordAlreadyListsTheFileEndsWithOneEntryForItInFront) {
  ScriptedNetwork network;
  const auto share = share_of("clip", {"c1"});
  const auto other = entry_for(std::string(64, 'a'), "other");
  const auto another = entry_for(std::string(64, 'b'), "another");
  network.records["kw:clip"] = std::optional<Bytes>(
      bytes_of(entries_text({other, entry_for(kFileId, "old title"), another, entry_for(kFileId, "older")})));

  ASSERT_TRUE(network.publish(share));
  // Both old entries of the file are gone, the one in the middle and the one at the end, while the
  // others keep their order behind the new entry.
  EXPECT_EQ(network.operations().back(), "put kw:clip " + entries_text({share.entry, other, another}));
}

// `failures` is the queue for the manifest's key, one text per attempt. `lines` leaves out the
// announcement line, which the test checks separately for shares that go on.
struct ManifestStoreCase {
  const char* name;
  std::vector<std::string> failures;
  std::vector<std::string> lines;
  // "" when the share goes on.
  std::string error;
};

TEST(PublishShare, TheManifestRecordIsTriedThreeTimesAndOnlyALackOfPeersIsForgiven) {
  const std::string too_large = "failed to publish manifest to DHT after 3 attempts: ValueTooLarge";
  const std::string unpublished = "warning manifest NOT published to DHT (no peers) - file stored locally only: " + kFileId;
  const std::string timeout = "Timeout { key: Key(b\"manifest:x\"), success: [], quorum: 11 }";
  // Stored by one peer, fewer than the quorum.
  const std::string short_of_quorum = "QuorumFailed { key: Key(b\"manifest:x\"), success: [PeerId(\"12D3\")], quorum: 11 }";
  // The error of the last attempt decides. "ValueTooLarge" twice and then a timeout is forgiven,
  // while the same error a third time ends the share. A quorum missed by some peers is forgiven
  // like one missed by all. A successful attempt ends the tries, as in the first case, which uses
  // only one failure.
  const std::vector<ManifestStoreCase> cases{
      {"second attempt stores",
       {"Timeout"},
       {"warning DHT put(manifest) failed (attempt 1): Timeout", "info manifest published to DHT (attempt 2)"},
       ""},
      {"short of the quorum three times",
       {kQuorumFailed, kQuorumFailed, short_of_quorum},
       {"warning DHT put(manifest) failed (attempt 1): " + kQuorumFailed,
        "warning DHT put(manifest) failed (attempt 2): " + kQuorumFailed,
        "warning DHT put(manifest) failed (attempt 3): " + short_of_quorum, unpublished},
       ""},
      {"no peer stored it before the time ran out",
       {"ValueTooLarge", "ValueTooLarge", timeout},
       {"warning DHT put(manifest) failed (attempt 1): ValueTooLarge",
        "warning DHT put(manifest) failed (attempt 2): ValueTooLarge",
        "warning DHT put(manifest) failed (attempt 3): " + timeout, unpublished},
       ""},
      {"refused by the record store",
       {"ValueTooLarge", "ValueTooLarge", "ValueTooLarge"},
       {"warning DHT put(manifest) failed (attempt 1): ValueTooLarge",
        "warning DHT put(manifest) failed (attempt 2): ValueTooLarge",
        "warning DHT put(manifest) failed (attempt 3): ValueTooLarge"},
       too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    ScriptedNetwork network;
    network.put_failures["manifest:" + kFileId] = c.failures;

    // "!!!" contains no word, so no keyword operations or lines follow and the announcement of
    // "c1" stays the last operation.
    auto published = network.publish(share_of("!!!", {"c1"}));
    auto lines = engine_lines(capture);
    if (c.error.empty()) {
      ASSERT_TRUE(published) << published.error().message();
      // One more than the table lists, for the announcement line that is checked and removed below
      // before the lines are compared.
      ASSERT_EQ(lines.size(), c.lines.size() + 1) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines.back(), "info [engine] announcing provider for 1 chunks");
      EXPECT_EQ(network.operations().back(), "announce c1");
      lines.pop_back();
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), c.error);
      // Nothing is announced for a file whose manifest no one can find.
      EXPECT_EQ(network.operations().back().rfind("put manifest:", 0), 0u);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(PublishShare, EveryFailedStoreIsFollowedByItsPauseTheLastIncluded) {
  // Nominal pauses of 300 ms per manifest attempt and 200 ms per word attempt, at a tenth.
  ScriptedNetwork network(10.0);
  // This error is forgiven after the third attempt, so the share reaches its word and the pauses
  // of both kinds add up in one run.
  network.put_failures["manifest:" + kFileId] = {kQuorumFailed, kQuorumFailed, kQuorumFailed};
  network.put_failures["kw:word"] = {"Timeout", "Timeout", "Timeout"};

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(network.publish(share_of("word", {})));
  // Three pauses of 300 ms and three of 200 ms make 1500 ms, or 150 ms at a tenth. Leaving out the
  // pause after each last attempt would need only 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// One share meets both kinds of failure, so it also shows that a failed announcement does not keep
// the words from being stored.
TEST(PublishShare, FailedAnnouncementsAndKeywordStoresAreWarnedAndTheShareGoesOn) {
  log::ScopedCapture capture;
  ScriptedNetwork network;
  // One piece and one chunk fail, each followed by something that still has to be announced: "c1"
  // after "p2", and "c2" after "c1".
  network.failing_announcements = {"p2", "c1"};
  network.put_failures["kw:alpha"] = {"Timeout", "Timeout", "Timeout"};

  ASSERT_TRUE(network.publish(share_of("beta alpha", {"c1", "c2"}, {"p1", "p2"})));

  const auto operations = network.operations();
  // Skips the gossip publish and the single manifest put; the next four operations are the
  // announcements, two pieces and two chunks.
  const std::vector<std::string> announced(operations.begin() + 2, operations.begin() + 6);
  // The manifest's pieces come first: without them its record leads nowhere.
  EXPECT_EQ(announced, (std::vector<std::string>{"announce p1", "announce p2", "announce c1", "announce c2"}));
  // Three puts of "alpha", then "beta" all the same.
  EXPECT_EQ(std::count_if(operations.begin(), operations.end(),
                          [](const std::string& op) { return op.rfind("put kw:alpha ", 0) == 0; }),
            3);
  // "beta" stands first in the title but is handled second, so its store proves that the share
  // went past the failed "alpha".
  EXPECT_EQ(operations.back().rfind("put kw:beta ", 0), 0u);

  const auto lines = engine_lines(capture);
  // The announcement line counts the two chunks and not the two pieces, although all four are
  // announced.
  const std::vector<std::string> expected{
      "info manifest published to DHT (attempt 1)",
      "info [engine] announcing provider for 2 chunks",
      "warning [engine] provider announce for p2 failed: no route",
      "warning [engine] provider announce for c1 failed: no route",
      "warning DHT put(kw index 'alpha') failed (attempt 1): Timeout",
      "warning DHT put(kw index 'alpha') failed (attempt 2): Timeout",
      "warning DHT put(kw index 'alpha') failed (attempt 3): Timeout",
      "debug kw index 'beta' published (attempt 1)",
  };
  EXPECT_EQ(lines, expected);
}

TEST(PublishShare, AnEmptyFileWithoutTitleWordsIsStillAnnouncedAndStored) {
  log::ScopedCapture capture;
  ScriptedNetwork network;
  ASSERT_TRUE(network.publish(share_of("!!!", {})));
  const auto operations = network.operations();
  // Only the gossip message and the manifest record are left: no chunks means no announcements,
  // and no words means no reads or stores of a keyword.
  ASSERT_EQ(operations.size(), 2u) << ::testing::PrintToString(operations);
  EXPECT_EQ(operations[0].rfind("publish quibex-files ", 0), 0u);
  EXPECT_EQ(operations[1].rfind("put manifest:", 0), 0u);
  // The line appears with a count of zero as well, so it tells that the share got past the
  // manifest, not that anything was announced.
  EXPECT_EQ(engine_lines(capture).back(), "info [engine] announcing provider for 0 chunks");
}

}  // namespace
}  // namespace quibex::engine
