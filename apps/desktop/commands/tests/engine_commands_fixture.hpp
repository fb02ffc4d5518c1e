#pragma once
// Engines on 127.0.0.1 with a fast clock, each behind a dispatcher whose window is a recording
// fake.

#include "apps/desktop/commands/command_dispatcher.hpp"
#include "apps/desktop/commands/tests/recording_host.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quibex::desktop::test {

class EngineCommandsTest : public engine::test::EnginesAndNodesTest {
 protected:
  void SetUp() override {
    EnginesAndNodesTest::SetUp();
    host_.emplace(root_ / "config");
  }
  void TearDown() override {
    // Every command has ended before the engines stop.
    host_.reset();
    EnginesAndNodesTest::TearDown();
  }

  // A new engine, unstarted, reading an empty environment.
  engine::EngineHandle unstarted_engine() {
    engine::EngineHandle handle([](const char*) { return std::optional<std::string>(); }, timings_);
    engines_.push_back(handle);
    return handle;
  }

  std::unique_ptr<CommandDispatcher> dispatcher(engine::EngineHandle handle, OperationProbe probe = {}) {
    return std::make_unique<CommandDispatcher>(*host_, SharedEngine(std::move(handle), std::move(probe)));
  }

  // The page's `cfg` for a node storing in `folder` on any free port.
  nlohmann::json cfg(const std::string& folder, const std::string& privacy_word, std::uint64_t quota = 5'000'000) {
    return {{"data_dir", data_dir(folder).string()}, {"quota_bytes", quota}, {"bootstrap_addrs", nlohmann::json::array()},
            {"listen_port", 0}, {"privacy_mode", privacy_word}, {"tor_socks_port", nullptr}};
  }

  static Handed progress(const std::string& id, const std::string& phase, int percent) {
    return event("upload:progress", nlohmann::ordered_json::object({{"id", id}, {"phase", phase}, {"current", percent},
                                                           {"total", 100}, {"progress", percent}})
                                        .dump());
  }

  std::optional<RecordingHost> host_;
};

inline const std::string kSomeId(64, 'a');

}  // namespace quibex::desktop::test
