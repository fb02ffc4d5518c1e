/*
 * Runs the configuration commands through a real dispatcher and compares three things after each
 * call: the reply, the events recorded around it, and the files left on disk. Each test gets its
 * own folder under the system's temporary folder, and the recording host answers with a
 * configuration folder inside it. A call blocks until its reply is recorded, so the disk can be
 * read straight afterwards. Counts taken from the host include the reply itself, so a command that
 * sends no event still adds one entry.
 */
#include "apps/desktop/commands/command_dispatcher.hpp"
#include "apps/desktop/commands/persisted_config.hpp"
#include "apps/desktop/commands/tests/recording_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace quibex::desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary so that the comparison covers the exact bytes; a file that cannot be opened
// gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed when the statement ends and a command run
// next sees the whole text. An existing file is truncated, which lets one test write the same path
// repeatedly.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: root_ must exist before host_ derives its folder
  // from it, and host_ before dispatcher_ is given it. The random number keeps test runs from
  // sharing a folder. The callback returns an empty optional whatever it is asked.
  SettingsCommandsTest()
      : root_(fs::temp_directory_path() / ("quibex-settings-" + std::to_string(std::random_device{}()))),
        host_(root_ / "config" / "app.quibex"),
        dispatcher_(host_, SharedEngine(engine::EngineHandle([](const char*) { return std::optional<std::string>(); }))) {}
  // The error_code overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor would end the test program.
  ~SettingsCommandsTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Must stay the same path as the one the constructor gives to host_, or the disk checks would
  // look in the wrong place.
  fs::path config_folder() const { return root_ / "config" / "app.quibex"; }
  fs::path config_file() const { return config_folder() / "config.json"; }

  // The value the page sends for `data_dir`.
  json cfg(const fs::path& data_dir) const {
    // The explicit json::array() makes the empty list serialise as [] and not as null. Tests copy
    // this value and alter single keys to build their bad or special cases.
    return json{{"data_dir", data_dir.string()}, {"quota_bytes", 5000}, {"bootstrap_addrs", json::array()},
                {"listen_port", 0}, {"privacy_mode", "normal"}, {"tor_socks_port", nullptr}};
  }

  // Makes the four storage folders and one file beside them that must survive.
  void fill_storage(const fs::path& data_dir) const {
    // Each folder gets a file, so a test can tell an untouched folder from one that was emptied or
    // made again.
    for (const char* folder : {"chunks", "manifests", "index", "downloads"}) write_text(data_dir / folder / "a", "x");
    write_text(data_dir / "node_key", "k");
  }

  fs::path root_;
  RecordingHost host_;
  CommandDispatcher dispatcher_;
};

TEST_F(SettingsCommandsTest, WithoutAFileLoadGivesNullAndMakesTheFolder) {
  EXPECT_EQ(host_.call(dispatcher_, "config_load"), CommandReply::value("null"));
  EXPECT_TRUE(fs::is_directory(config_folder()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(host_.count(), 1u) << "no event";
}

// Covers the round trip: the key "extra" is accepted in the argument but appears neither in the
// file nor in the loaded reply, while the null port is kept in both.
TEST_F(SettingsCommandsTest, SaveWritesThePrettyFormAndLoadAnswersTheCompactOne) {
  json value = cfg("/srv/q");
  value["bootstrap_addrs"] = {"/ip4/127.0.0.1/tcp/1"};
  value["extra"] = "dropped";
  EXPECT_EQ(host_.call(dispatcher_, "config_save", {{"cfg", value}}), CommandReply::value("null"));
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"data_dir\": \"/srv/q\",\n  \"quota_bytes\": 5000,\n  \"bootstrap_addrs\": [\n"
            "    \"/ip4/127.0.0.1/tcp/1\"\n  ],\n  \"listen_port\": 0,\n  \"privacy_mode\": \"normal\",\n"
            "  \"tor_socks_port\": null\n}");
  // Written under another name first: nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_folder()), fs::directory_iterator()), 1);
  // The host is new in each test, so entry 0 is the save's event, recorded ahead of its reply.
  EXPECT_EQ(host_.handed()[0], log_event("config saved: " + config_file().string()));

  EXPECT_EQ(host_.call(dispatcher_, "config_load"),
            CommandReply::value("{\"data_dir\":\"/srv/q\",\"quota_bytes\":5000,\"bootstrap_addrs\":["
                                "\"/ip4/127.0.0.1/tcp/1\"],\"listen_port\":0,\"privacy_mode\":\"normal\","
                                "\"tor_socks_port\":null}"));
}

// In the first case the second line has two spaces, the 13 characters of the quoted key and one
// space, so the stray 1 stands at column 17. The last case holds the byte FF, which cannot occur
// in UTF-8, and is answered with a text that has no position.
TEST_F(SettingsCommandsTest, LoadAnswersTheReadersTextForABadFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"data_dir\": \"/d\",\n  \"quota_bytes\" 1}", "expected `:`, found `1` at line 2 column 17"},
      {"{\"data_dir\":\"/d\"}", "missing field `quota_bytes` at line 1 column 18"},
      {std::string("\"\xFF\""), "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    write_text(config_file(), text);
    EXPECT_EQ(host_.call(dispatcher_, "config_load"), CommandReply::failure(error)) << text;
  }
}

TEST_F(SettingsCommandsTest, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  json no_port = cfg("/d");
  no_port.erase("listen_port");
  // The cases are a missing key, a value of the wrong type, a missing field, and an array of seven
  // elements, one more than the six fields cfg() fills.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "invalid args `cfg` for command `config_save`: command config_save missing required key cfg"},
      {{{"cfg", "x"}},
       "invalid args `cfg` for command `config_save`: invalid type: a string, expected struct PersistedConfig"},
      {{{"cfg", no_port}}, "invalid args `cfg` for command `config_save`: missing field `listen_port`"},
      {{{"cfg", json::array({"/d", 1, json::array(), 2, "", nullptr, 3})}},
       "invalid args `cfg` for command `config_save`: invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [arguments, error] : cases) {
    EXPECT_EQ(host_.call(dispatcher_, "config_save", arguments), CommandReply::failure(error)) << arguments;
  }
  // Even the folder is absent, so a rejected argument is answered before the configuration folder
  // is made.
  EXPECT_FALSE(fs::exists(config_folder()));
  EXPECT_EQ(host_.count(), cases.size()) << "replies only";
}

// The refusal stays set for the rest of the test. The save is given a valid value so that its
// failure comes from the folder and not from the argument check.
TEST_F(SettingsCommandsTest, FolderAndWriteFailuresAreAnsweredWithTheirText) {
  host_.refuse_config_folder("no configuration folder");
  for (const char* command : {"config_load", "config_reset"}) {
    EXPECT_EQ(host_.call(dispatcher_, command), CommandReply::failure("no configuration folder")) << command;
  }
  EXPECT_EQ(host_.call(dispatcher_, "config_save", {{"cfg", cfg("/d")}}),
            CommandReply::failure("no configuration folder"));
  EXPECT_EQ(host_.count(), 3u) << "no event";
}

TEST_F(SettingsCommandsTest, AFailedWriteOrDeleteIsAnsweredWithTheSystemsTextAndNoLine) {
  // A folder where the file should be: it can be neither replaced nor deleted, nor read.
  write_text(config_file() / "inside", "x");
  const auto from = host_.count();
  // The expected text is built from the error code, so it follows the wording of the platform's
  // own library.
  EXPECT_EQ(host_.call(dispatcher_, "config_save", {{"cfg", cfg("/d")}}),
            CommandReply::failure(std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_EQ(host_.call(dispatcher_, "config_reset"),
            CommandReply::failure(std::make_error_code(std::errc::directory_not_empty).message()));
  EXPECT_EQ(host_.since(from).size(), 2u) << "replies only";
  // The one entry is the config.json folder made above.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_folder()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST_F(SettingsCommandsTest, ResetClearsTheFourFoldersThenDeletesTheFile) {
  const fs::path data = root_ / "data";
  fill_storage(data);
  ASSERT_EQ(host_.call(dispatcher_, "config_save", {{"cfg", cfg(data)}}), CommandReply::value("null"));
  // The save has already left its event and its reply, so `from` is 2 and the slice below starts
  // at the reset's first event.
  const auto from = host_.count();

  EXPECT_EQ(host_.call(dispatcher_, "config_reset"), CommandReply::value("null"));
  const auto handed = host_.since(from);
  // Two events and the reply. Their order shows that storage is cleared before the file that names
  // it is deleted.
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0], log_event("cleared storage: " + data.string()));
  EXPECT_EQ(handed[1], log_event("config deleted"));
  // The folders themselves go, not just their contents, while the file beside them stays.
  for (const char* folder : {"chunks", "manifests", "index", "downloads"}) EXPECT_FALSE(fs::exists(data / folder));
  EXPECT_TRUE(fs::exists(data / "node_key"));
  EXPECT_FALSE(fs::exists(config_file()));

  // Nothing left: nothing to delete and nothing said.
  const auto again = host_.count();
  EXPECT_EQ(host_.call(dispatcher_, "config_reset"), CommandReply::value("null"));
  EXPECT_EQ(host_.since(again).size(), 1u);
}

// No storage folder can be taken from a file that does not parse, so the reset skips the clearing
// and sends no "cleared storage" line. The user can still get rid of a broken file this way.
TEST_F(SettingsCommandsTest, AnUnreadableFileIsDeletedWithoutClearingAnything) {
  write_text(config_file(), "{ not json");
  const fs::path data = root_ / "data";
  fill_storage(data);
  EXPECT_EQ(host_.call(dispatcher_, "config_reset"), CommandReply::value("null"));
  EXPECT_EQ(host_.handed()[0], log_event("config deleted"));
  EXPECT_EQ(host_.count(), 2u);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::exists(data / "chunks" / "a"));
}

// The process's working folder is moved onto a filled storage folder, so that "." and "sub/.."
// would resolve to real data if they were accepted. Saving such a value succeeds; the check
// belongs to the reset.
TEST_F(SettingsCommandsTest, AnEmptyOrRelativeStorageFolderIsRefusedAndNothingIsDeleted) {
  const fs::path working = root_ / "working";
  fill_storage(working);
  const fs::path previous = fs::current_path();
  fs::current_path(working);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "refusing to clear storage: data_dir is empty"},
      {".", "refusing to clear storage: data_dir is not an absolute path"},
      {"sub/..", "refusing to clear storage: data_dir is not an absolute path"},
  };
  for (const auto& [data_dir, error] : cases) {
    // Empties the record so that each case can expect the same total of three.
    host_.clear();
    ASSERT_EQ(host_.call(dispatcher_, "config_save", {{"cfg", cfg(data_dir)}}), CommandReply::value("null"));
    EXPECT_EQ(host_.call(dispatcher_, "config_reset"), CommandReply::failure(error)) << data_dir;
    // The save's line and reply, then the refusal alone.
    EXPECT_EQ(host_.count(), 3u) << data_dir;
    // The refusal also stops the deletion of the file, so the stored setting remains to be
    // corrected.
    EXPECT_TRUE(fs::exists(config_file())) << data_dir;
    for (const char* folder : {"chunks", "manifests", "index", "downloads"}) {
      EXPECT_TRUE(fs::exists(working / folder / "a")) << data_dir << " " << folder;
    }
  }
  // The working folder belongs to the whole process, and this one lies under root_, which the
  // fixture removes.
  fs::current_path(previous);
}

// Covers a change of case, a trailing space, a name this dispatcher does not know and the empty
// name, whose reply has two spaces in a row.
TEST_F(SettingsCommandsTest, NamesAreMatchedExactly) {
  for (const char* name : {"Config_load", "config_load ", "engine_stop", ""}) {
    EXPECT_EQ(host_.call(dispatcher_, name), CommandReply::failure("Command " + std::string(name) + " not found"));
  }
  EXPECT_FALSE(fs::exists(config_folder()));
}

}  // namespace
}  // namespace quibex::desktop::test
