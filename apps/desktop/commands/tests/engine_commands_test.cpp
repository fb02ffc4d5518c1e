/*
 * Drives the engine commands through a dispatcher and checks what the recording host was handed:
 * replies, log lines and progress events, in order. The engines are real ones from the fixture,
 * and an `OperationProbe` is passed where a test must see, block or break an operation. The tests
 * cover starting, argument refusals, sharing, lookups, poisoning of the lock and waiting behind a
 * running share. Expected texts are compared in full in most places, so a change of wording in a
 * reply or log line shows up here.
 */
#include "apps/desktop/commands/tests/engine_commands_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace quibex::desktop::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST_F(EngineCommandsTest, StatusBeforeAndAfterAStartThroughTheDispatcher) {
  auto handle = unstarted_engine();
  // Read from the engine because the quota of an unstarted engine is its own default, which the
  // expected status below has to repeat.
  const auto quota = handle.status().storage_quota_bytes;
  // The dispatcher gets a copy of the handle, yet both reach the same engine: after the start
  // below, `handle.status()` tells the running node's values.
  auto commands = dispatcher(handle);

  EXPECT_EQ(host_->call(*commands, "engine_status"),
            CommandReply::value(R"({"started":false,"peer_id":null,"listen_addrs":[],"storage_used_bytes":0,)"
                                R"("storage_quota_bytes":)" +
                                std::to_string(quota) +
                                R"(,"data_dir":null,"privacy_mode":"normal","tor_connected":false})"));
  EXPECT_EQ(host_->call(*commands, "engine_get_stream_url", {{"fileId", kSomeId}}),
            CommandReply::failure("engine not started"));
  // Two calls, two replies: neither the status nor the refused URL sends a log line.
  EXPECT_EQ(host_->count(), 2u);

  const auto from = host_->count();
  // The mixed-case `Relay_Only` checks the word's path through the config: the log line shows it
  // as `RelayOnly`, the status as `relay_only`.
  EXPECT_EQ(host_->call(*commands, "engine_start_with_config", {{"cfg", cfg("s", "Relay_Only", 7'000'000)}}),
            CommandReply::value("null"));
  const std::string started_line = "engine started. data_dir=Some(\"" + data_dir("s").string() +
                                   "\") quota=7000000 privacy_mode=RelayOnly";
  // The log line must come first, before the reply to the same command.
  EXPECT_EQ(host_->since(from).front(), log_event(started_line));

  // A second start changes nothing and tells the running engine's values.
  const auto again = host_->count();
  // Folder, privacy word and quota all differ from the first start, so any value taken over from
  // this config would change the line.
  EXPECT_EQ(host_->call(*commands, "engine_start_with_config", {{"cfg", cfg("other", "tor", 1)}}),
            CommandReply::value("null"));
  EXPECT_EQ(host_->since(again).front(), log_event(started_line));

  const auto status = host_->call(*commands, "engine_status");
  ASSERT_TRUE(status.ok) << status.body;
  const auto info = handle.status();
  const auto read = json::parse(status.body);
  EXPECT_EQ(read["started"], true);
  EXPECT_EQ(read["peer_id"], *info.peer_id);
  EXPECT_EQ(read["data_dir"], data_dir("s").string());
  EXPECT_EQ(read["privacy_mode"], "relay_only");
  EXPECT_EQ(read["storage_quota_bytes"], 7'000'000);
  EXPECT_EQ(read["listen_addrs"].size(), info.listen_addrs.size());

  const auto url = host_->call(*commands, "engine_get_stream_url", {{"fileId", kSomeId}});
  ASSERT_TRUE(url.ok) << url.body;
  // The body is a JSON string and must be parsed to get at the bare URL.
  const std::string text = json::parse(url.body);
  // The port is chosen at run time, so only the parts around it can be compared.
  EXPECT_TRUE(text.starts_with("http://127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with("/stream/" + kSomeId)) << text;
}

TEST_F(EngineCommandsTest, PrivacyWordsAreComparedWholeInAnyCase) {
  // Case is ignored and `relayonly` works without its underscore, but nothing is trimmed or
  // otherwise repaired: the leading space in ` tor` and the hyphen in `relay-only` make them
  // unknown words, which fall back to normal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TOR", "tor"}, {" tor", "normal"}, {"relay-only", "normal"}, {"RELAYONLY", "relay_only"}, {"", "normal"}};
  int folder = 0;
  for (const auto& [word, shown] : cases) {
    // Each word needs a fresh engine, since a second start on a running one would keep the first
    // word's mode.
    auto commands = dispatcher(unstarted_engine());
    // The folder number goes up with each word, so no two engines share a storage folder.
    ASSERT_EQ(host_->call(*commands, "engine_start_with_config", {{"cfg", cfg(std::to_string(++folder), word)}}),
              CommandReply::value("null"))
        << word;
    EXPECT_EQ(json::parse(host_->call(*commands, "engine_status").body)["privacy_mode"], shown) << word;
  }
}

TEST_F(EngineCommandsTest, ArgumentsAndIdentifiersAreRefusedBeforeAnyEventOrEngineCall) {
  std::vector<std::string> called;
  // The probe may run on another thread than the test, so the list is guarded. Both are declared
  // before the dispatcher and so outlive it and its probe.
  std::mutex called_mutex;
  auto commands = dispatcher(unstarted_engine(), [&](std::string_view operation) {
    std::lock_guard lock(called_mutex);
    called.emplace_back(operation);
  });
  const std::string short_id(63, 'a');
  // Has the right length of 64, so it passes the length check and fails on its last character
  // alone.
  const std::string not_hex = std::string(63, 'a') + "g";
  struct Case {
    std::string command;
    json arguments;
    std::string error;
  };
  // The identifier is checked for length before its characters: `../x` contains characters that
  // are not hex but is reported as 4 long. The last case shows that command names are matched with
  // their case.
  const std::vector<Case> cases = {
      {"engine_get_stream_url", json::object(),
       "invalid args `fileId` for command `engine_get_stream_url`: command engine_get_stream_url missing required key fileId"},
      {"engine_get_stream_url", {{"fileId", 7}},
       "invalid args `fileId` for command `engine_get_stream_url`: invalid type: a number, expected a string"},
      {"engine_get_stream_url", {{"fileId", short_id}}, "invalid id length: expected 64, got 63"},
      {"engine_prepare_preview", json::object(),
       "invalid args `fileId` for command `engine_prepare_preview`: command engine_prepare_preview missing required key fileId"},
      {"engine_prepare_preview", {{"fileId", not_hex}}, "invalid id format: must be hex characters only"},
      {"engine_manifest_get", {{"fileId", "../x"}}, "invalid id length: expected 64, got 4"},
      {"engine_download_to_path", {{"fileId", kSomeId}},
       "invalid args `destPath` for command `engine_download_to_path`: command engine_download_to_path missing required key destPath"},
      {"engine_download_to_path", {{"fileId", not_hex}, {"destPath", "/tmp/x"}},
       "invalid id format: must be hex characters only"},
      {"engine_search", {{"query", nullptr}},
       "invalid args `query` for command `engine_search`: invalid type: null, expected a string"},
      {"engine_share_file", {{"filePath", "/x"}},
       "invalid args `title` for command `engine_share_file`: command engine_share_file missing required key title"},
      {"engine_share_file", {{"filePath", "/x"}, {"title", "t"}, {"uploadId", 5}},
       "invalid args `uploadId` for command `engine_share_file`: invalid type: a number, expected a string or null"},
      {"engine_start_with_config", {{"cfg", json::array({"/d", 1})}},
       "invalid args `cfg` for command `engine_start_with_config`: invalid length 2, expected struct PersistedConfig "
       "with 6 elements"},
      {"Engine_status", json::object(), "Command Engine_status not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_->call(*commands, c.command, c.arguments), CommandReply::failure(c.error)) << c.command;
  }
  // One reply for each case and nothing else; a log line or progress event sent before the refusal
  // would raise the count.
  EXPECT_EQ(host_->count(), cases.size()) << "replies only";
  std::lock_guard lock(called_mutex);
  // The probe runs just before each engine operation, so an empty list shows that none was
  // reached.
  EXPECT_TRUE(called.empty());
}

TEST_F(EngineCommandsTest, AShareSendsItsMilestonesAndItsLineBeforeItsReply) {
  auto commands = dispatcher(started_engine("alone"));
  const auto file = root_ / "clip.mp4";
  engine::test::write_file(file, engine::test::random_bytes(300'000));

  const auto shared = host_->call(*commands, "engine_share_file",
                                  {{"filePath", file.string()}, {"title", "it's mine"}, {"uploadId", "u1"}});
  ASSERT_TRUE(shared.ok) << shared.body;
  const std::string file_id = json::parse(shared.body);
  // The whole sequence is compared, so a missing, extra or reordered event fails. The log line
  // stands after the last milestone and before the reply, because the page may act as soon as the
  // reply arrives.
  EXPECT_EQ(host_->handed(),
            (std::vector<Handed>{progress("u1", "chunking", 0), progress("u1", "chunking", 10),
                                 progress("u1", "chunking", 30), progress("u1", "publishing", 80),
                                 progress("u1", "indexing", 100),
                                 log_event("shared: title='it's mine' file_id=" + file_id),
                                 reply("engine_share_file#1", shared)}));
  // Compares against literal text, so the key order and spacing are fixed independently of the
  // fixture's helper.
  EXPECT_EQ(host_->handed()[0].body, R"({"id":"u1","phase":"chunking","current":0,"total":100,"progress":0})");

  // Without an upload identifier, or with null, no progress at all.
  for (const bool null_id : {true, false}) {
    host_->clear();
    json arguments = {{"filePath", file.string()}, {"title", "again"}};
    if (null_id) arguments["uploadId"] = nullptr;
    const auto again = host_->call(*commands, "engine_share_file", arguments);
    // Sharing the same file again under another title gives the same identifier, so the whole
    // reply is equal.
    ASSERT_EQ(again, CommandReply::value(shared.body));
    const auto handed = host_->handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], log_event("shared: title='again' file_id=" + file_id));
  }

  // A failed share stops at 80 and says nothing more.
  host_->clear();
  const auto failed = host_->call(*commands, "engine_share_file",
                                  {{"filePath", (root_ / "missing").string()}, {"title", "t"}, {"uploadId", "u2"}});
  EXPECT_EQ(failed, CommandReply::failure("file does not exist"));
  const auto handed = host_->handed();
  // Four milestones, 0, 10, 30 and 80, then the reply: neither the 100 mark nor a `shared:` line
  // may follow a failure.
  ASSERT_EQ(handed.size(), 5u);
  EXPECT_EQ(handed[3], progress("u2", "publishing", 80));
  EXPECT_EQ(handed[4].kind, Handed::Kind::Reply);
}

TEST_F(EngineCommandsTest, SearchesAndLookupsAnswerWithLinesOnlyOnSuccess) {
  auto commands = dispatcher(started_engine("alone"));

  // The log line repeats the query with its outer spaces, exactly as the page sent it.
  EXPECT_EQ(host_->call(*commands, "engine_search", {{"query", "  nothing here  "}}), CommandReply::value("[]"));
  EXPECT_EQ(host_->handed().front(), log_event("search '  nothing here  ' -> 0 results"));

  host_->clear();
  // One character over the limit of 500. The single item counted below is the reply, so a refused
  // search leaves no log line.
  EXPECT_EQ(host_->call(*commands, "engine_search", {{"query", std::string(501, 'a')}}),
            CommandReply::failure("query too long (max 500 characters)"));
  EXPECT_EQ(host_->count(), 1u);

  host_->clear();
  const auto manifest = host_->call(*commands, "engine_manifest_get", {{"fileId", kSomeId}});
  EXPECT_FALSE(manifest.ok);
  EXPECT_EQ(host_->count(), 1u) << "the manifest lookup sends nothing";

  host_->clear();
  const auto preview = host_->call(*commands, "engine_prepare_preview", {{"fileId", kSomeId}});
  EXPECT_FALSE(preview.ok);
  // The announcement is sent before the lookup and so appears although the preview fails. The `#4`
  // is the host's running number over all calls of this test, which `clear` does not reset.
  EXPECT_EQ(host_->handed(), (std::vector<Handed>{log_event("preparing preview for " + kSomeId),
                                                  reply("engine_prepare_preview#4", preview)}));

  host_->clear();
  const auto download =
      host_->call(*commands, "engine_download_to_path", {{"fileId", kSomeId}, {"destPath", (root_ / "d").string()}});
  EXPECT_FALSE(download.ok);
  // A failed download hands over its reply alone.
  EXPECT_EQ(host_->count(), 1u);
}

TEST_F(EngineCommandsTest, AnOperationThatThrowsAnswersATaskJoinErrorAndPoisonsEveryLaterEngineCommand) {
  auto commands = dispatcher(started_engine("alone"), [](std::string_view operation) {
    // Thrown inside `Held::call`, so the exception unwinds past the held lock and its destructor
    // sets the poisoned mark. The dispatcher then turns the exception into the reply below.
    if (operation == "share_file") throw std::runtime_error("share cut short");
  });
  EXPECT_EQ(host_->call(*commands, "engine_share_file", {{"filePath", "/x"}, {"title", "t"}, {"uploadId", "u"}}),
            CommandReply::failure("Task join error: share cut short"));
  // The 30 mark is there because it is sent once the lock is held, just before the operation that
  // throws. The 80 mark belongs to a later step and is missing.
  EXPECT_EQ(host_->handed(), (std::vector<Handed>{progress("u", "chunking", 0), progress("u", "chunking", 10),
                                                  progress("u", "chunking", 30),
                                                  reply("engine_share_file#1", CommandReply::failure(
                                                                                   "Task join error: share cut short"))}));

  const CommandReply poisoned = CommandReply::failure("engine lock poisoned");
  struct Case {
    std::string command;
    json arguments;
    std::vector<Handed> events;
  };
  // Events sent before the lock is asked for still appear: the preview its announcement, the share
  // its marks 0 and 10. The share's 30 mark is missing here, unlike above, because the lock is
  // refused first.
  const std::vector<Case> cases = {
      {"engine_status", json::object(), {}},
      {"engine_get_stream_url", {{"fileId", kSomeId}}, {}},
      {"engine_start_with_config", {{"cfg", cfg("again", "normal")}}, {}},
      {"engine_search", {{"query", "x"}}, {}},
      {"engine_manifest_get", {{"fileId", kSomeId}}, {}},
      {"engine_download_to_path", {{"fileId", kSomeId}, {"destPath", "/tmp/x"}}, {}},
      {"engine_prepare_preview", {{"fileId", kSomeId}}, {log_event("preparing preview for " + kSomeId)}},
      {"engine_share_file",
       {{"filePath", "/x"}, {"title", "t"}, {"uploadId", "v"}},
       {progress("v", "chunking", 0), progress("v", "chunking", 10)}},
  };
  for (const auto& c : cases) {
    const auto from = host_->count();
    EXPECT_EQ(host_->call(*commands, c.command, c.arguments), poisoned) << c.command;
    auto handed = host_->since(from);
    // The reply is the last item handed over and was compared already, so only the events remain.
    handed.pop_back();
    EXPECT_EQ(handed, c.events) << c.command;
  }
  // The settings file is no engine command.
  EXPECT_EQ(host_->call(*commands, "config_load"), CommandReply::value("null"));
}

TEST_F(EngineCommandsTest, ShortCommandsWaitBehindAShareOffTheDispatchingThreadAndKeepTheirOrder) {
  std::promise<void> release;
  // A shared future can be copied, which the probe needs: `std::function` requires a copyable
  // callable, and a plain future is not.
  auto released = release.get_future().share();
  auto commands = dispatcher(started_engine("alone"), [released](std::string_view operation) {
    // Bounded, so that a broken test cannot hang the run.
    if (operation == "share_file") released.wait_for(std::chrono::seconds(30));
  });
  const auto file = root_ / "song.mp3";
  engine::test::write_file(file, engine::test::random_bytes(1000));

  host_->start(*commands, "share", "engine_share_file", {{"filePath", file.string()}, {"title", "song"}, {"uploadId", "u"}});
  // The third item is the 30 mark, sent once the share holds the lock. Waiting for it makes sure
  // that the commands below find the lock taken.
  ASSERT_TRUE(host_->wait_for_count(3)) << "the share never took the lock";

  // The dispatching thread plays the window's: it must come back while the share holds the lock.
  auto dispatched = std::async(std::launch::async, [&] {
    // `start` returns without waiting for the reply; the tag is the name under which the reply is
    // found later.
    host_->start(*commands, "status", "engine_status");
    host_->start(*commands, "url", "engine_get_stream_url", {{"fileId", kSomeId}});
    host_->start(*commands, "load", "config_load");
  });
  // Five seconds is well below the probe's bound of 30, so a dispatcher that waits for the lock is
  // seen as late and not as merely slow.
  const bool returned = dispatched.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Expected and not asserted, so that a failure still reaches `set_value` below and does not
  // leave the share waiting out its bound.
  EXPECT_TRUE(returned) << "dispatching waited for the engine lock";
  // Commands that need no lock go on meanwhile; those that need it wait.
  EXPECT_TRUE(host_->wait_for_reply("load", std::chrono::seconds(10)));
  // Checks that no reply comes within 100 ms. The URL command was started at nearly the same time
  // and has had that wait too, so 1 ms more is enough for it.
  EXPECT_FALSE(host_->wait_for_reply("status", milliseconds(100)));
  EXPECT_FALSE(host_->wait_for_reply("url", milliseconds(1)));
  release.set_value();
  // All three commands must have been started before their replies are awaited.
  dispatched.wait();

  ASSERT_TRUE(host_->wait_for_reply("share", std::chrono::seconds(30)));
  ASSERT_TRUE(host_->wait_for_reply("status", std::chrono::seconds(30)));
  ASSERT_TRUE(host_->wait_for_reply("url", std::chrono::seconds(30)));
  const auto handed = host_->handed();
  // An item that was not found gets the position past the end, so it fails wherever it is expected
  // to come before something.
  auto position = [&](const Handed& wanted) {
    return std::find(handed.begin(), handed.end(), wanted) - handed.begin();
  };
  auto reply_position = [&](const std::string& tag) {
    return std::find_if(handed.begin(), handed.end(),
                        [&](const Handed& h) { return h.kind == Handed::Kind::Reply && h.name == tag; }) -
           handed.begin();
  };
  const auto eighty = position(progress("u", "publishing", 80));
  EXPECT_LT(position(progress("u", "chunking", 30)), eighty);
  EXPECT_LT(eighty, position(progress("u", "indexing", 100)));
  EXPECT_LT(position(progress("u", "indexing", 100)), reply_position("share"));
  // The 80 mark is the bound, not the share's reply: the waiting commands may answer before or
  // after the share's last events, but not before its engine work is over.
  EXPECT_LT(eighty, reply_position("status"));
  EXPECT_LT(eighty, reply_position("url"));
  // The position is a signed difference of iterators and the index is unsigned; the assertions
  // above make sure that the reply exists.
  const auto& status = handed[static_cast<std::size_t>(reply_position("status"))];
  EXPECT_EQ(json::parse(status.body)["started"], true);
  EXPECT_TRUE(handed[static_cast<std::size_t>(reply_position("url"))].ok);
}

}  // namespace
}  // namespace quibex::desktop::test
