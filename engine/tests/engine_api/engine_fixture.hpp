#pragma once
// Engines started for real on 127.0.0.1 inside one test, each in a storage folder of its own
// below one temporary folder, reading their environment from a table the test fills.

#include "engine/engine_api/engine_handle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quibex::engine::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node reads this one from the process itself.
    ::unsetenv("NODE_KEY_PATH");
    root_ = std::filesystem::temp_directory_path() / ("quibex-engine-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    for (auto& handle : handles_) handle.shut_down_for_tests();
    handles_.clear();
    std::filesystem::remove_all(root_);
  }

  // A new engine that reads `environment` as its environment variables.
  EngineHandle engine(std::map<std::string, std::string> environment = {}) {
    EngineHandle handle([environment = std::move(environment)](const char* name) -> std::optional<std::string> {
      if (auto found = environment.find(name); found != environment.end()) return found->second;
      return std::nullopt;
    });
    handles_.push_back(handle);
    return handle;
  }

  // A node on any free port without bootstrap peers, storing in `folder`.
  EngineConfig config(const std::string& folder, std::uint64_t quota = 50'000'000) const {
    EngineConfig config;
    config.data_dir = (root_ / folder).string();
    config.quota_bytes = quota;
    return config;
  }

  std::filesystem::path root_;
  std::vector<EngineHandle> handles_;
};

}  // namespace quibex::engine::test
