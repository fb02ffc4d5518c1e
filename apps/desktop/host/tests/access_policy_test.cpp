/*
 * Pins down how call names are sorted into granted, refused and left to the dispatcher, and the
 * wording of a refusal. The names are plain table data; no operation is run.
 */
#include "apps/desktop/host/access_policy.hpp"

#include <gtest/gtest.h>

namespace quibex::desktop::host {
namespace {

// The prefix alone does not decide: "dialog.open" is granted but "dialog." is refused. Nor does a
// dot make a plugin call, since "nothing.here" goes to the dispatcher.
TEST(AccessPolicy, GrantsOnlyWhatThePageUses) {
  struct Case {
    const char* name;
    bool test_operations;
    PluginAccess expected;
  };
  const Case cases[] = {
      {"dialog.open", false, PluginAccess::Granted},
      {"dialog.save", false, PluginAccess::Granted},
      {"path.resolve_directory", false, PluginAccess::Granted},
      {"path.join", false, PluginAccess::Granted},
      {"process.restart", false, PluginAccess::Granted},
      {"process.exit", false, PluginAccess::Refused},
      {"fs.write_file", false, PluginAccess::Refused},
      {"fs.read_file", false, PluginAccess::Refused},
      {"os.hostname", false, PluginAccess::Refused},
      {"log.log", false, PluginAccess::Refused},
      {"window.close", false, PluginAccess::Refused},
      {"dialog.", false, PluginAccess::Refused},
      // Exists only while tests drive the window.
      {"test.answer_dialog", false, PluginAccess::Refused},
      {"test.answer_dialog", true, PluginAccess::Granted},
      {"test.anything_else", true, PluginAccess::Refused},
      // Application commands and unknown names are the dispatcher's.
      {"engine_status", false, PluginAccess::NotPlugin},
      {"config_load", false, PluginAccess::NotPlugin},
      {"nothing.here", false, PluginAccess::NotPlugin},
      {"", false, PluginAccess::NotPlugin},
  };
  for (const auto& c : cases) {
    // The flag is printed beside the name because "test.answer_dialog" appears twice, once for
    // each value.
    EXPECT_EQ(plugin_access(c.name, c.test_operations), c.expected) << c.name << " " << c.test_operations;
  }
}

// Compares the whole text, so any change of wording fails here.
TEST(AccessPolicy, RefusalNamesTheCall) {
  EXPECT_EQ(not_allowed_text("fs.write_file"), "Command fs.write_file not allowed by ACL");
}

}  // namespace
}  // namespace quibex::desktop::host
