// EngineHandle::search of three words against the three record reads it is made of, across
// 20 nodes on 127.0.0.1 each bootstrapped to the first. The reads come from a node started
// as the engine starts its own (its own run time, bootstrapped to the first node) and are
// driven one after another from this thread, the way the engine drives its steps, so that
// what separates the two figures is the search's own cost. Run by hand:
// search_bench [nodes] [rounds].

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "engine/dht/start_dht.hpp"
#include "engine/engine_api/engine_handle.hpp"
#include "engine/records/search_entry.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quibex;
using Clock = std::chrono::steady_clock;

// Builds a local DHT, stores one record per word in it, then measures an engine search for all the
// words against plain reads of the same records. Main owns the runtimes, nodes, engine and reader
// and lends them to measure, which can return early at any stage and leave the teardown to main.
// Inside measure the order matters: the nodes come up, the records are put, the engine and reader
// join, one untimed check compares the search result with the expected entries, and only then do
// the warm-up and the timed rounds run.
constexpr std::array<const char*, 3> kWords{"alpha", "beta", "gamma"};
// With 4 of the 36 shared, each word has 32 entries of its own, so the three records hold 3 * 32 +
// 4 = 100 distinct files.
constexpr int kEntriesPerWord = 36;
// Entries listed under every word, so that the check also sees each file kept once.
constexpr int kSharedEntries = 4;
constexpr int kWarmUpRounds = 10;


engine::Bytes bytes_of(const std::string& text) { return engine::Bytes(text.begin(), text.end()); }

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, since it sorts. An even count averages the two middle values: 4, 1, 3, 2
// gives (2 + 3) / 2 = 2.5. It needs at least one value, which main ensures by refusing fewer than
// 1 round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The number alone makes an entry unique, as it goes into the id, the title and the last field.
// Number 97 with "shared" gives an id of 62 zeros and then 61 (97 in hex), the title "shared file
// 097" and 1,000,097.
engine::SearchEntry bench_entry(int number, const std::string& word) {
  return engine::SearchEntry{fmt::format("{:064x}", number), fmt::format("{} file {:03}", word, number), "video/mp4",
                             1'000'000 + static_cast<std::uint64_t>(number)};
}

// Each word's record: its own entries, then the shared ones.
std::vector<std::vector<engine::SearchEntry>> keyword_lists() {
  std::vector<std::vector<engine::SearchEntry>> lists(kWords.size());
  // One counter runs through all the lists so that no id repeats by accident: alpha gets 1 to 32,
  // beta 33 to 64, gamma 65 to 96, and the shared entries 97 to 100.
  int number = 1;
  for (std::size_t word = 0; word < kWords.size(); ++word) {
    for (int i = 0; i < kEntriesPerWord - kSharedEntries; ++i) {
      lists[word].push_back(bench_entry(number++, kWords[word]));
    }
  }
  for (int i = 0; i < kSharedEntries; ++i) {
    const auto shared = bench_entry(number++, "shared");
    for (auto& list : lists) list.push_back(shared);
  }
  return lists;
}

// Puts entries in one fixed order so that two lists can be compared whatever order they arrived
// in. The ids have equal width, so sorting them as text also sorts them by number.
std::vector<engine::SearchEntry> by_file_id(std::vector<engine::SearchEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const engine::SearchEntry& a, const engine::SearchEntry& b) { return a.file_id < b.file_id; });
  return entries;
}

struct Started {
  engine::DhtNode node;
  std::uint16_t port = 0;
};

// An empty bootstrap string means the node joins nobody, as the first one does. The node has to be
// driven and later stopped on the same runtime that is passed here.
std::optional<Started> start_node(async::Runtime& runtime, const std::filesystem::path& data_dir,
                                  const std::string& bootstrap) {
  engine::DhtStartOptions options;
  options.data_dir = data_dir;
  if (!bootstrap.empty()) options.bootstrap_addresses = {bootstrap};
  auto started = runtime.block_on(engine::start_dht(std::move(options)));
  if (!started) {
    std::fprintf(stderr, "node in %s did not start: %s\n", data_dir.c_str(), started.error().message().c_str());
    return std::nullopt;
  }
  // Copied out before the next line moves from the started node.
  const auto port = started->bound_port;
  return Started{std::move(*started), port};
}

// The bench's body; whatever it started is stopped by main whatever it returns.
int measure(async::Runtime& runtime, std::vector<engine::DhtNode>& nodes, engine::EngineHandle& engine,
            std::optional<async::Runtime>& reader_runtime, std::optional<engine::DhtNode>& reader,
            const std::filesystem::path& root, int node_count, int rounds) {
  std::string first_address;
  for (int i = 0; i < node_count; ++i) {
    auto started = start_node(runtime, root / ("n" + std::to_string(i)), first_address);
    if (!started) return 1;
    if (i == 0) {
      first_address = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", started->port, started->node.peer_id.to_string());
    }
    // Handed over to main's vector at once, so that if a later node fails to start, main still
    // stops this one.
    nodes.push_back(std::move(started->node));
  }
  for (int i = 1; i < node_count; ++i) {
    if (auto known = runtime.block_on(nodes[i].client.wait_for_identify(nodes[0].peer_id, 10)); !known) {
      std::fprintf(stderr, "node %d was not identified: %s\n", i, known.error().message().c_str());
      return 1;
    }
  }

  // Written before the engine and the reader join, so that neither is among the peers that
  // store them and each of their reads goes out to the network rather than to their own store.
  const auto lists = keyword_lists();
  int quorum_failures = 0;
  for (std::size_t word = 0; word < kWords.size(); ++word) {
    // Spreads the writers: with 20 nodes they are 3, 8 and 13. The modulo keeps the index in range
    // for small networks, so 2 nodes give 1, 0 and 1.
    const auto& writer = nodes[(3 + 5 * word) % nodes.size()];
    auto put = runtime.block_on(writer.client.put_record(
        bytes_of(std::string("kw:") + kWords[word]),
        bytes_of(engine::serialize_search_entries(lists[word], engine::JsonForm::Compact))));
    if (!put) {
      // A put short of its quorum is counted and the run goes on, because the checks before the
      // timing show whether the records can be read. Other errors end the run.
      if (put.error().message().find("QuorumFailed") == std::string::npos) {
        std::fprintf(stderr, "put of kw:%s failed: %s\n", kWords[word], put.error().message().c_str());
        return 1;
      }
      ++quorum_failures;
    }
  }
  std::printf("%d nodes, 3 keyword records of %d entries (%d shared by all three), %d puts short of quorum\n",
              node_count, kEntriesPerWord, kSharedEntries, quorum_failures);

  engine::EngineConfig config;
  config.data_dir = (root / "engine").string();
  config.quota_bytes = 50'000'000;
  config.bootstrap_addrs = {first_address};
  if (auto started = engine.start_with_config(config); !started) {
    std::fprintf(stderr, "engine did not start: %s\n", started.error().message().c_str());
    return 1;
  }
  reader_runtime.emplace();
  auto reader_started = start_node(*reader_runtime, root / "reader", first_address);
  if (!reader_started) return 1;
  // Moved into main's optional so that main stops it on every later return.
  reader = std::move(reader_started->node);
  const auto engine_peer = p2p::PeerId::parse(engine.status().peer_id.value_or(""));
  if (!engine_peer) {
    std::fprintf(stderr, "engine has no peer id\n");
    return 1;
  }
  // The wait is on the first node's side, so it uses the runtime that drives that node and not the
  // reader's.
  for (const auto& peer : {*engine_peer, reader->peer_id}) {
    if (auto known = runtime.block_on(nodes[0].client.wait_for_identify(peer, 10)); !known) {
      std::fprintf(stderr, "the first node did not identify %s: %s\n", peer.to_string().c_str(),
                   known.error().message().c_str());
      return 1;
    }
  }

  // The union of the lists by id: 3 * 36 = 108 listed entries shrink to 100, as each of the 4
  // shared ones is met three times and kept once.
  std::vector<engine::SearchEntry> expected;
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      if (std::none_of(expected.begin(), expected.end(), [&](const auto& e) { return e.file_id == entry.file_id; })) {
        expected.push_back(entry);
      }
    }
  }
  expected = by_file_id(std::move(expected));

  auto search = [&] { return engine.search("alpha beta gamma"); };
  // The three reads the search makes, one after another; the count of records found.
  auto three_gets = [&]() -> int {
    int found = 0;
    for (const char* word : kWords) {
      auto got = reader_runtime->block_on(reader->client.get_record(bytes_of(std::string("kw:") + word)));
      if (got && got->has_value()) ++found;
    }
    return found;
  };

  auto checked = search();
  if (!checked) {
    std::fprintf(stderr, "search failed: %s\n", checked.error().message().c_str());
    return 1;
  }
  // Both sides are sorted first, so the order of the search's results is not tested, but a
  // missing, extra or repeated entry ends the run.
  if (by_file_id(*checked) != expected) {
    std::fprintf(stderr, "search found %zu entries, expected %zu distinct ones\n", checked->size(), expected.size());
    return 1;
  }
  // The reader has to find every record too, or the two figures would compare different work.
  if (const int found = three_gets(); found != static_cast<int>(kWords.size())) {
    std::fprintf(stderr, "the reader found %d of the 3 records\n", found);
    return 1;
  }
  std::printf("search found all %zu entries, each once\n", expected.size());

  // The results are dropped, so the cost of first use stays out of the samples.
  for (int i = 0; i < kWarmUpRounds; ++i) {
    (void)search();
    (void)three_gets();
  }
  // Alternating, so that a slow stretch of the machine weighs on both alike.
  std::vector<double> search_ms;
  std::vector<double> gets_ms;
  int short_searches = 0;
  int short_gets = 0;
  for (int i = 0; i < rounds; ++i) {
    auto started = Clock::now();
    auto found = search();
    search_ms.push_back(milliseconds_since(started));
    // An incomplete search keeps its time in the samples and is only counted. The count is printed
    // beside the median, so a figure helped by missing results can be recognised.
    if (!found || found->size() != expected.size()) ++short_searches;

    started = Clock::now();
    if (three_gets() != static_cast<int>(kWords.size())) ++short_gets;
    gets_ms.push_back(milliseconds_since(started));
  }

  const double search_median = median(search_ms);
  const double gets_median = median(gets_ms);
  std::printf("%d rounds after %d warm-up rounds\n", rounds, kWarmUpRounds);
  std::printf("search \"alpha beta gamma\": median %.3f ms, min %.3f ms, %d incomplete\n", search_median,
              *std::min_element(search_ms.begin(), search_ms.end()), short_searches);
  std::printf("three get_record calls:    median %.3f ms, min %.3f ms, %d incomplete\n", gets_median,
              *std::min_element(gets_ms.begin(), gets_ms.end()), short_gets);
  std::printf("RESULT search_ms %.3f ms\n", search_median);
  // Above 1 means the search takes longer than the bare reads: 6 ms against 5 ms gives 1.200.
  std::printf("RESULT search_vs_three_gets %.3f ratio\n", search_median / gets_median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int node_count = argc > 1 ? std::stoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 200;
  if (node_count < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: search_bench [nodes >= 2] [rounds >= 1]\n");
    return 2;
  }
  log::set_level(spdlog::level::warn);
  const auto root = std::filesystem::temp_directory_path() / ("quibex-search-bench-" + std::to_string(::getpid()));

  async::Runtime runtime;
  std::vector<engine::DhtNode> nodes;
  engine::EngineHandle engine([](const char*) -> std::optional<std::string> { return std::nullopt; });
  std::optional<async::Runtime> reader_runtime;
  std::optional<engine::DhtNode> reader;

  const int status = measure(runtime, nodes, engine, reader_runtime, reader, root, node_count, rounds);

  // The engine and the reader stop before the nodes they bootstrapped to. This also runs when
  // measure gave up early, which is why the reader is tested first.
  engine.shut_down_for_tests();
  if (reader) reader_runtime->block_on(reader->stop());
  // The reader goes before the runtime that drives it.
  reader.reset();
  reader_runtime.reset();
  for (const auto& node : nodes) runtime.block_on(node.stop());
  nodes.clear();
  // Comes last because the nodes, the engine and the reader all keep their data folders under
  // root.
  std::filesystem::remove_all(root);
  return status;
}
