// The stream route over a local store: ranges, statuses, headers and the answers to what it
// refuses.
#include "common/async/time.hpp"
#include "engine/streaming/fetch_chunk_for_stream.hpp"
#include "engine/tests/node/wait_until.hpp"
#include "engine/tests/streaming/stream_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

using StreamRouteTest = StreamFixture;

// Both bounds are inclusive, as in a Range header, so the end iterator is last + 1: slice(content,
// 100, 199) gives 100 bytes. The caller must keep last below content.size(), which means an empty
// content has no valid bounds here.
std::string slice(const std::vector<std::uint8_t>& content, std::uint64_t first, std::uint64_t last) {
  return {content.begin() + static_cast<std::ptrdiff_t>(first), content.begin() + static_cast<std::ptrdiff_t>(last + 1)};
}

// One request and what it should bring back. The 416 rows leave first and last at 0, which
// check_ranges does not read for that status.
struct RangeCase {
  std::string range;  // empty: no Range header
  http::status status;
  // Inclusive positions of the bytes expected in the body, after the server has fitted the range
  // to the file, so they can differ from the numbers in the header text.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Each case on its own connection: the answer's status, body, lengths and the order of the
// route's own headers.
void check_ranges(StreamRouteTest& test, std::uint16_t port, const Manifest& manifest,
                  const std::vector<std::uint8_t>& content, const std::vector<RangeCase>& cases) {
  const auto size = std::to_string(content.size());
  for (const auto& c : cases) {
    // Names the header in every failure below, since the checks are shared by all rows of the
    // table.
    SCOPED_TRACE("Range: " + c.range);
    const auto answer = test.get(port, "/stream/" + manifest.file_id, c.range);
    // A wrong status ends the whole helper, not just this row: which of the later checks apply
    // depends on the status.
    ASSERT_EQ(answer.result(), c.status);
    if (c.status == http::status::range_not_satisfiable) {
      EXPECT_EQ(answer[http::field::content_range], "bytes */" + size);
      EXPECT_EQ(answer.body(), "");
      EXPECT_EQ(answer.count(http::field::content_type), 0u);
      EXPECT_EQ(answer.count(http::field::accept_ranges), 0u);
      continue;
    }
    EXPECT_EQ(answer.body(), slice(content, c.first, c.last));
    // The length is that of the part sent, not of the file: "bytes=990-5000" on 1,000 bytes ends
    // at 999 and gives 999 - 990 + 1 = 10.
    EXPECT_EQ(answer[http::field::content_length], std::to_string(c.last - c.first + 1));
    // The order matters: this list is compared with the first names of the answer, and
    // Content-Range is appended for a 206 only.
    std::vector<std::string> route_fields{"Content-Type", "Content-Length", "Accept-Ranges"};
    if (c.status == http::status::partial_content) {
      route_fields.push_back("Content-Range");
      EXPECT_EQ(answer[http::field::content_range],
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size);
    } else {
      EXPECT_EQ(answer.count(http::field::content_range), 0u);
    }
    const auto names = field_names(answer);
    // Guards the iterator arithmetic below, which would run past the end if the answer had fewer
    // fields than expected.
    ASSERT_GE(names.size(), route_fields.size());
    // Compares just the leading fields, so headers that follow the route's own, such as
    // X-Content-Type-Options, may change without breaking this check.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(route_fields.size())),
              route_fields);
    EXPECT_EQ(answer[http::field::content_type], "audio/wav");
    EXPECT_EQ(answer[http::field::accept_ranges], "bytes");
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(StreamRouteTest, RangesOfAThousandByteFile) {
  const auto content = patterned(1000);
  const auto manifest = stored(content);
  const auto port = serve();
  using enum http::status;
  // A suffix counts from the end: "-100" starts at 1000 - 100 = 900, and "-5000", longer than the
  // file, starts at 0. One plus sign before a number is accepted, two are not. Blanks around the
  // whole value are dropped, but one after "=" spoils it. 18446744073709551616 is 2^64, one more
  // than 64 bits hold, so it counts as unreadable and gives the whole file, unlike 1000, which is
  // readable but past the end and gives 416.
  check_ranges(*this, port, manifest, content,
               {
                   {"", ok, 0, 999},
                   {"bytes=0-", partial_content, 0, 999},
                   {"bytes=100-199", partial_content, 100, 199},
                   {"bytes=990-5000", partial_content, 990, 999},
                   {"bytes=-100", partial_content, 900, 999},
                   {"bytes=-5000", partial_content, 0, 999},
                   {"bytes=+5-+9", partial_content, 5, 9},
                   {"  bytes=0-9 \t", partial_content, 0, 9},
                   {"bytes=999-999", partial_content, 999, 999},
                   {"bytes=-0", range_not_satisfiable},
                   {"bytes=500-100", range_not_satisfiable},
                   {"bytes=1000-", range_not_satisfiable},
                   {"bytes=2000-3000", range_not_satisfiable},
                   // Forms that name no single range: the whole file.
                   {"bytes=0-1,5-6", ok, 0, 999},
                   {"bytes=5", ok, 0, 999},
                   {"bytes=-", ok, 0, 999},
                   {"bytes= 0-1", ok, 0, 999},
                   {"BYTES=0-1", ok, 0, 999},
                   {"items=0-1", ok, 0, 999},
                   {"bytes=0-++1", ok, 0, 999},
                   {"bytes=-1-2", ok, 0, 999},
                   {"bytes=123456789012345678901-", ok, 0, 999},
                   {"bytes=18446744073709551616-", ok, 0, 999},
                   {"bytes=0-\xc3\xa9", ok, 0, 999},
               });
}

TEST_F(StreamRouteTest, RangesAcrossTheChunksOfALargerFile) {
  // 786,437 bytes: three full chunks of 262,144 and a last one of 5, so both the boundaries and a
  // short tail are covered.
  const auto content = patterned(3 * kStreamChunk + 5, 3);
  const auto manifest = stored(content);
  const auto port = serve();
  const std::uint64_t end = content.size() - 1;
  using enum http::status;
  // 262000-262300 crosses the first boundary at 262144, and 262144-524287 is exactly the second
  // chunk. The suffix of 300,000 starts at 486437, inside the second chunk. 786432- is the 5-byte
  // tail alone, 1-786433 touches all four chunks with both ends cut, and 786437 is one past the
  // last byte.
  check_ranges(*this, port, manifest, content,
               {
                   {"", ok, 0, end},
                   {"bytes=0-", partial_content, 0, end},
                   {"bytes=262000-262300", partial_content, 262000, 262300},
                   {"bytes=-300000", partial_content, end + 1 - 300000, end},
                   {"bytes=500000-", partial_content, 500000, end},
                   {"bytes=262144-524287", partial_content, 262144, 524287},
                   {"bytes=786432-", partial_content, 786432, end},
                   {"bytes=1-786433", partial_content, 1, 786433},
                   {"bytes=786437-", range_not_satisfiable},
               });
}

TEST_F(StreamRouteTest, HeadGivesTheHeadOfGetAndNoBody) {
  const auto content = patterned(3 * kStreamChunk + 5, 4);
  const auto manifest = stored(content);
  const auto port = serve();
  const auto target = "/stream/" + manifest.file_id;
  auto head_whole = http_request(http::verb::head, target, port);
  auto head_range = http_request(http::verb::head, target, port);
  head_range.set(http::field::range, "bytes=100-600000");
  auto get_range = http_request(http::verb::get, target, port);
  get_range.set(http::field::range, "bytes=100-600000");
  // One connection: a body sent after a HEAD answer would garble the answers after it.
  const auto answers = http_exchange(port, {head_whole, head_range, get_range, head_whole});
  // The answers are indexed below, so a missing one has to stop the test here.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].result(), http::status::ok);
  EXPECT_EQ(answers[0][http::field::content_length], std::to_string(content.size()));
  EXPECT_EQ(answers[1].result(), http::status::partial_content);
  // Positions 100 to 600000 inclusive: 600000 - 100 + 1. HEAD reports the length that GET would
  // send, although its own body is empty.
  EXPECT_EQ(answers[1][http::field::content_length], "599901");
  EXPECT_EQ(answers[1][http::field::content_range], "bytes 100-600000/" + std::to_string(content.size()));
  EXPECT_EQ(answers[2].body(), slice(content, 100, 600000));
  // Compares names and their order, not values, so a header added to GET alone, or set in another
  // place for HEAD, fails here.
  EXPECT_EQ(field_names(answers[1]), field_names(answers[2]));
  for (const auto i : {0, 1, 3}) EXPECT_EQ(answers[static_cast<std::size_t>(i)].body(), "") << i;
}

// With no bytes no range can be satisfied, yet the answer is 204 rather than 416. Emptiness takes
// precedence over the range: "bytes=5-1" is reversed, and a reversed range on a file with content
// gives 416.
TEST_F(StreamRouteTest, AnEmptyFileAnswersNoContentWhateverTheRange) {
  const auto manifest = stored({});
  const auto port = serve();
  for (const std::string range : {"", "bytes=0-", "bytes=5-1"}) {
    const auto answer = get(port, "/stream/" + manifest.file_id, range);
    EXPECT_EQ(answer.result(), http::status::no_content) << range;
    EXPECT_EQ(answer[http::field::content_type], "text/plain");
    EXPECT_EQ(answer[http::field::cache_control], "no-store");
    EXPECT_EQ(answer.body(), "");
    EXPECT_EQ(answer.count(http::field::content_range), 0u);
  }
}

TEST_F(StreamRouteTest, AFailedFetchIsAnsweredByWhatItsTextSays) {
  const auto content = patterned(1000, 5);
  const auto manifest = manifest_for(content);
  write_manifest(root_, manifest, manifest.file_id);  // no chunk stored
  // The fetch callback captures this by reference. It is changed only between requests, each of
  // which waits for its answer, so no fetch reads it while it is being assigned.
  std::string failure;
  std::atomic<int> asked{0};
  const auto port = serve([&](const StreamingState&, std::string, ChunkFetchRole) -> boost::asio::awaitable<EngineResult<ChunkBytes>> {
    ++asked;
    co_return engine_error(failure);
  });
  // The status is chosen from the error's text, so the rows fix precedence and spelling. The
  // fourth text holds both "timeout" and "chunk not found", and the timeout wins with 504.
  // "Timeout" with a capital is not recognised and falls to the general 503, like any text without
  // a known phrase. An empty retry_after means that the header must be absent.
  const struct {
    std::string text;
    http::status status;
    std::string retry_after;
  } cases[] = {
      {"gossipsub: chunk fetch timeout (30s)", http::status::gateway_timeout, "5"},
      {"gossipsub: chunk hash mismatch", http::status::bad_gateway, "10"},
      {"chunk not found", http::status::not_found, ""},
      {"connection timeout (15s) to peer x, chunk not found", http::status::gateway_timeout, "5"},
      {"Timeout", http::status::service_unavailable, "3"},
      {"network loop closed", http::status::service_unavailable, "3"},
  };
  for (const auto& c : cases) {
    failure = c.text;
    const auto answer = get(port, "/stream/" + manifest.file_id, "bytes=0-10");
    EXPECT_EQ(answer.result(), c.status) << c.text;
    EXPECT_EQ(answer.body(), "chunk fetch failed: " + c.text);
    // The content type comes before the cache rule in error answers; the order is part of what is
    // checked.
    EXPECT_EQ(field_names(answer)[0], "Content-Type");
    EXPECT_EQ(field_names(answer)[1], "Cache-Control");
    EXPECT_EQ(answer[http::field::cache_control], "no-store");
    EXPECT_EQ(answer[http::field::retry_after], c.retry_after) << c.text;
    // Looking up an absent field gives an empty string, so the comparison above cannot tell a
    // missing header from an empty one. The count can.
    EXPECT_EQ(answer.count(http::field::retry_after), c.retry_after.empty() ? 0u : 1u);
  }
  // Six cases, six fetches: a failed fetch is neither repeated within a request nor remembered for
  // the next one.
  EXPECT_EQ(asked.load(), 6);
}

TEST_F(StreamRouteTest, ANetworkFetchThatNeverEndsIsCutAtItsLimit) {
  const auto content = patterned(1000, 6);
  const auto manifest = manifest_for(content);
  write_manifest(root_, manifest, manifest.file_id);
  // Counts the fetches whose coroutine has finished or been destroyed.
  std::atomic<int> ended{0};
  const auto port = serve([&](const StreamingState&, std::string, ChunkFetchRole) -> boost::asio::awaitable<EngineResult<ChunkBytes>> {
    // Its destructor runs when the coroutine's locals are destroyed, which includes cancellation
    // during the sleep. That makes the end of the fetch visible without its cooperation.
    struct Count {
      std::atomic<int>& ended;
      ~Count() { ++ended; }
    } count{ended};
    // Far longer than the 60-second limit, so it is the route that ends the wait and not the error
    // below.
    co_await async::sleep_for(std::chrono::hours(1));
    co_return engine_error("never");
  });
  // The 60-second limit, on the test's fast clock.
  const auto answer = get(port, "/stream/" + manifest.file_id);
  // The limit's own message contains "timeout" and gets the same status and Retry-After as a
  // timeout reported by the fetch itself.
  EXPECT_EQ(answer.result(), http::status::gateway_timeout);
  EXPECT_EQ(answer.body(), "chunk fetch failed: stream: chunk fetch timeout (60s)");
  EXPECT_EQ(answer[http::field::retry_after], "5");
  // The fetch itself has been stopped, not left behind.
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(StreamRouteTest, ChunksMissingFromTheStoreComeFromTheNetworkSource) {
  // 524,388 bytes in three chunks, the last of 100 bytes.
  const auto content = patterned(2 * kStreamChunk + 100, 7);
  const auto manifest = manifest_for(content);
  write_manifest(root_, manifest, manifest.file_id);
  // The first chunk is stored; a damaged copy of the second is not used.
  write_bytes(root_ / "chunks" / (manifest.chunks[0] + ".bin"), chunk_at(content, 0));
  // Ten bytes stored under the second chunk's identifier, which they do not match. The route has
  // to notice this and ask the network source instead of sending them or failing.
  write_bytes(root_ / "chunks" / (manifest.chunks[1] + ".bin"), std::vector<std::uint8_t>(10, 1));
  // Guards asked, which the fetch callback fills while the test reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, ChunkFetchRole>> asked;
  const auto port = serve([&](const StreamingState&, std::string id, ChunkFetchRole role) -> boost::asio::awaitable<EngineResult<ChunkBytes>> {
    {
      // The inner block releases the lock before the coroutine returns its chunk, so it is held
      // just for the append.
      std::lock_guard lock(mutex);
      asked.emplace_back(id, role);
    }
    // Finds the content by identifier, so the source gives the right bytes in whatever order the
    // chunks are asked for.
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
      if (manifest.chunks[i] == id) co_return chunk_at(content, i);
    }
    co_return engine_error("chunk not found");
  });
  // Crosses the boundary at 262144: 44 bytes come from chunk 0 on disk and 57 from chunk 1, 101 in
  // all. Chunk 2 lies outside the range and can be asked for only by the read-ahead.
  const auto answer = get(port, "/stream/" + manifest.file_id, "bytes=262100-262200");
  ASSERT_EQ(answer.result(), http::status::partial_content);
  EXPECT_EQ(answer.body(), slice(content, 262100, 262200));
  // The read-ahead after chunk 1 asks for chunk 2.
  ASSERT_TRUE(wait_until([&] {
    // The read-ahead may still be on its way when the answer is complete, so the count is polled,
    // with the lock taken anew for each look.
    std::lock_guard lock(mutex);
    return asked.size() == 2;
  }));
  std::lock_guard lock(mutex);
  // Exactly two requests in this order also show that chunk 0 was served from the store, as it was
  // not asked for.
  EXPECT_EQ(asked[0], std::pair(manifest.chunks[1], ChunkFetchRole::playback));
  EXPECT_EQ(asked[1], std::pair(manifest.chunks[2], ChunkFetchRole::read_ahead));
}

TEST_F(StreamRouteTest, RefusedIdentifiersAndPaths) {
  const auto port = serve();
  const std::string bad_length = "invalid file_id: invalid id length: expected 64, got 63";
  const std::string bad_format = "invalid file_id: invalid id format: must be hex characters only";
  // 32 characters of two bytes each decode to 64 bytes. The length check counts bytes and lets
  // this through, so the answer is the format error and not the length error.
  std::string two_byte_characters;
  for (int i = 0; i < 32; ++i) two_byte_characters += "%C3%A9";
  // The length is checked before the format, and both after decoding: 62 letters and "%2e%2e" make
  // 64 characters ending in "..", which pass the first check and fail the second. An empty body
  // marks the rows that are turned away before an identifier is looked at.
  const struct {
    std::string path;
    http::status status;
    std::string body;
  } cases[] = {
      {"/stream/" + std::string(63, 'a'), http::status::bad_request, bad_length},
      {"/manifest/" + std::string(63, 'a'), http::status::bad_request, bad_length},
      {"/stream/" + std::string(63, 'a') + "g", http::status::bad_request, bad_format},
      {"/manifest/" + std::string(63, 'a') + "g", http::status::bad_request, bad_format},
      {"/stream/" + two_byte_characters, http::status::bad_request, bad_format},
      {"/stream/" + std::string(62, 'a') + "%2e%2e", http::status::bad_request, bad_format},
      // Not text once decoded, or not decodable: refused before any route.
      {"/stream/%ff", http::status::bad_request, ""},
      {"/stream/%zz", http::status::bad_request, ""},
      {"/stream/%4", http::status::bad_request, ""},
      {"/stream/", http::status::not_found, ""},
      {"/stream/a/b", http::status::not_found, ""},
      {"/streams/" + std::string(64, 'a'), http::status::not_found, ""},
  };
  for (const auto& c : cases) {
    const auto answer = get(port, c.path);
    EXPECT_EQ(answer.result(), c.status) << c.path;
    EXPECT_EQ(answer.body(), c.body) << c.path;
    // The two headers are checked just for the answers that carry a message.
    if (!c.body.empty()) {
      EXPECT_EQ(answer[http::field::content_type], "text/plain");
      EXPECT_EQ(answer[http::field::cache_control], "no-store");
    }
  }
}

TEST_F(StreamRouteTest, ManifestRouteAnswersCompactJsonForAnyLetterCase) {
  const auto content = patterned(300'000, 8);
  const auto manifest = stored(content, "video/webm");
  const auto port = serve();
  std::string upper = manifest.file_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both spellings must find the same manifest, and the body is compared byte for byte, so the
  // upper-case request does not change the identifier shown in the answer.
  for (const auto& id : {manifest.file_id, upper}) {
    const auto answer = get(port, "/manifest/" + id);
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer[http::field::content_type], "application/json");
    EXPECT_EQ(answer.body(), serialize_manifest(manifest, JsonForm::Compact));
  }
  // 64 hex characters are a well-formed identifier, so this passes the checks that give 400 and
  // reaches the lookup.
  const auto missing = get(port, "/manifest/" + std::string(64, 'b'));
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_TRUE(missing.body().starts_with("manifest not found: ")) << missing.body();
}

// The manifest is read once and then kept, but never in place of a file that changed since:
// a rewritten manifest shows at the next request, a removed one is gone.
TEST_F(StreamRouteTest, AManifestChangedOrRemovedOnDiskIsReadAgain) {
  const auto content = patterned(1000);
  auto manifest = stored(content, "audio/wav");
  const auto port = serve();
  const auto target = "/stream/" + manifest.file_id;
  EXPECT_EQ(get(port, target)[http::field::content_type], "audio/wav");
  // Asked twice so that the manifest has been read and kept before the file changes below.
  EXPECT_EQ(get(port, target)[http::field::content_type], "audio/wav");

  // The type changes but the identifier does not, so the request target stays the same and only
  // the file on disk tells the two versions apart.
  manifest.mime = "video/webm";
  write_manifest(root_, manifest, manifest.file_id);
  EXPECT_EQ(get(port, target)[http::field::content_type], "video/webm");
  // The manifest route has to show the new version as well, not just the stream route.
  EXPECT_EQ(get(port, "/manifest/" + manifest.file_id).body(), serialize_manifest(manifest, JsonForm::Compact));

  // Only the manifest goes; the chunks stay in the store, and they are not enough to serve the
  // file.
  std::filesystem::remove(root_ / "manifests" / (manifest.file_id + ".json"));
  EXPECT_EQ(get(port, target).result(), http::status::not_found);
}

TEST_F(StreamRouteTest, CrossOriginReadsOnlyForThePagesOwnOrigin) {
  const auto manifest = stored(patterned(1000, 9));
  const auto port = serve();
  const auto target = "/stream/" + manifest.file_id;
  // Expected on answers with and without an origin, so that a cache does not reuse an answer made
  // for one origin for another.
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  // An empty origin sends no Origin header at all, which differs from sending an empty one.
  // Access-Control-Request-Method is what makes an OPTIONS request with an origin a preflight.
  auto with_origin = [&](http::verb method, const std::string& origin) {
    auto request = http_request(method, target, port);
    if (!origin.empty()) request.set(http::field::origin, origin);
    if (method == http::verb::options) request.set(http::field::access_control_request_method, "GET");
    return http_exchange(port, {request}).at(0);
  };

  const auto preflight = with_origin(http::verb::options, kPageOrigin);
  EXPECT_EQ(preflight.result(), http::status::ok);
  EXPECT_EQ(preflight.body(), "");
  EXPECT_EQ(preflight[http::field::access_control_allow_origin], kPageOrigin);
  EXPECT_EQ(preflight[http::field::access_control_allow_methods], "*");
  EXPECT_EQ(preflight[http::field::access_control_allow_headers], "*");
  EXPECT_EQ(preflight[http::field::vary], vary);

  const auto read = with_origin(http::verb::get, kPageOrigin);
  EXPECT_EQ(read.result(), http::status::ok);
  EXPECT_EQ(read[http::field::access_control_allow_origin], kPageOrigin);
  EXPECT_EQ(read[http::field::vary], vary);

  // A media element of the page sends no origin: it plays, and no other origin is named.
  const auto plain = with_origin(http::verb::get, "");
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(plain[http::field::vary], vary);

  // "null" is what browsers send for an origin they will not name. The last value begins with the
  // page's own origin, so a comparison of prefixes would let it in; the whole string has to match.
  for (const auto& foreign : {std::string("http://attacker.example"), std::string("null"),
                              std::string(kPageOrigin) + ".attacker.example"}) {
    // The refusal does not depend on the method: a preflight gets 403 too, so it is not answered
    // as an ordinary OPTIONS request would be.
    for (const auto method : {http::verb::get, http::verb::options, http::verb::head}) {
      const auto refused = with_origin(method, foreign);
      EXPECT_EQ(refused.result(), http::status::forbidden) << foreign;
      EXPECT_EQ(refused.count(http::field::access_control_allow_origin), 0u);
      EXPECT_EQ(refused.body(), "");
    }
  }
}

TEST_F(StreamRouteTest, OtherMethodsAndForeignHostsAreRefused) {
  const auto manifest = stored(patterned(1000, 10));
  const auto port = serve();
  for (const auto& path : {"/stream/" + manifest.file_id, "/manifest/" + manifest.file_id, std::string("/health")}) {
    // Checked on each of the three routes, the health route included, so that none of them accepts
    // a writing method.
    for (const auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
      const auto answer = http_exchange(port, {http_request(method, path, port)}).at(0);
      EXPECT_EQ(answer.result(), http::status::method_not_allowed) << path;
      EXPECT_EQ(answer[http::field::allow], "GET,HEAD");
    }
    // OPTIONS is answered for any path, without reaching a route.
    EXPECT_EQ(http_exchange(port, {http_request(http::verb::options, path, port)}).at(0).result(), http::status::ok);
    for (const auto* host : {"attacker.example", "127.0.0.2", "localhost.attacker.example"}) {
      const auto answer = http_exchange(port, {http_request(http::verb::get, path, port, host)}).at(0);
      EXPECT_EQ(answer.result(), http::status::forbidden) << host;
      EXPECT_EQ(answer.body(), "");
    }
  }
  EXPECT_EQ(get(port, "/nowhere").result(), http::status::not_found);
  // The same path that gives 404 to GET, which shows that OPTIONS is answered before a route is
  // looked up.
  EXPECT_EQ(http_exchange(port, {http_request(http::verb::options, "/nowhere", port)}).at(0).result(), http::status::ok);
}

}  // namespace
}  // namespace quibex::engine::test
