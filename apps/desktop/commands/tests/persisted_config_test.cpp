/*
 * Tests the settings as text: two writers, pretty and compact, and two readers, one for the file's
 * text and one for a command argument. Both readers must accept the same shapes and give the same
 * config. Their refusals share the wording, but the file reader adds line and column, which the
 * argument reader leaves out.
 */
#include "apps/desktop/commands/persisted_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::desktop::test {
namespace {

// Every field is filled, with backslashes and a non-ASCII letter to exercise escaping and a quota
// too large for 32 bits.
PersistedConfig full_config() {
  return {"C:\\Users\\zoë\\quibex", 10'000'000'000, {"/ip4/1.2.3.4/tcp/4001/p2p/Qm1", "/dns4/x/tcp/1"}, 4001, "tor", 9050};
}

TEST(PersistedConfigForms, PrettyAndCompactBytes) {
  // Two spaces of indent, one list entry per line and no newline after the closing brace.
  EXPECT_EQ(pretty_persisted_config(full_config()),
            "{\n"
            "  \"data_dir\": \"C:\\\\Users\\\\zoë\\\\quibex\",\n"
            "  \"quota_bytes\": 10000000000,\n"
            "  \"bootstrap_addrs\": [\n"
            "    \"/ip4/1.2.3.4/tcp/4001/p2p/Qm1\",\n"
            "    \"/dns4/x/tcp/1\"\n"
            "  ],\n"
            "  \"listen_port\": 4001,\n"
            "  \"privacy_mode\": \"tor\",\n"
            "  \"tor_socks_port\": 9050\n"
            "}");
  EXPECT_EQ(serialize_persisted_config(full_config()),
            "{\"data_dir\":\"C:\\\\Users\\\\zoë\\\\quibex\",\"quota_bytes\":10000000000,\"bootstrap_addrs\":["
            "\"/ip4/1.2.3.4/tcp/4001/p2p/Qm1\",\"/dns4/x/tcp/1\"],\"listen_port\":4001,\"privacy_mode\":\"tor\","
            "\"tor_socks_port\":9050}");
}

TEST(PersistedConfigForms, AnEmptyListAndNoTorPortStayOnTheirLines) {
  // An absent Tor port is written as null and not left out, and an empty list stays `[]` even in
  // the pretty form.
  const PersistedConfig config{"/d", 0, {}, 0, "", std::nullopt};
  EXPECT_EQ(pretty_persisted_config(config),
            "{\n  \"data_dir\": \"/d\",\n  \"quota_bytes\": 0,\n  \"bootstrap_addrs\": [],\n  \"listen_port\": 0,\n"
            "  \"privacy_mode\": \"\",\n  \"tor_socks_port\": null\n}");
  EXPECT_EQ(serialize_persisted_config(config),
            "{\"data_dir\":\"/d\",\"quota_bytes\":0,\"bootstrap_addrs\":[],\"listen_port\":0,\"privacy_mode\":\"\","
            "\"tor_socks_port\":null}");
}

TEST(PersistedConfigReaders, BothFormsReadBack) {
  // One config with everything set and one with everything empty or zero, each in both written
  // forms and through both readers: eight reads in all.
  for (const auto& config : {full_config(), PersistedConfig{"", 0, {}, 0, "", std::nullopt}}) {
    for (const auto& text : {pretty_persisted_config(config), serialize_persisted_config(config)}) {
      auto read = persisted_config_from_json(text);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, config);
      auto argument = persisted_config_from_value(text);
      ASSERT_TRUE(argument) << argument.error();
      EXPECT_EQ(*argument, config);
    }
  }
}

struct GoodCase {
  std::string text;
  PersistedConfig expected;
};

TEST(PersistedConfigReaders, OptionalFieldsExtraKeysAndTheListForms) {
  // The privacy word and the Tor port may be absent; the other four fields are required. Keys
  // match by exact case, so `Data_Dir` with a number is just another ignored key. A list fills the
  // fields by position and needs at least four entries. A Tor port of 0 is kept as 0 and is not
  // the same as none.
  const std::vector<GoodCase> cases = {
      {R"({"listen_port":65535,"bootstrap_addrs":[],"quota_bytes":18446744073709551615,"data_dir":"/d"})",
       {"/d", 18446744073709551615u, {}, 65535, "", std::nullopt}},
      {R"({"data_dir":"/d","Data_Dir":5,"quota_bytes":1,"bootstrap_addrs":["a"],"listen_port":2,"extra":{"x":[1,{}]},"tor_socks_port":null})",
       {"/d", 1, {"a"}, 2, "", std::nullopt}},
      {R"(["/d",1,["a","b"],2])", {"/d", 1, {"a", "b"}, 2, "", std::nullopt}},
      {R"(["/d",1,[],2,"relay"])", {"/d", 1, {}, 2, "relay", std::nullopt}},
      {R"(["/d",1,[],2,"tor",0])", {"/d", 1, {}, 2, "tor", 0}},
      {" \t\r\n{\"data_dir\":\"/d\",\"quota_bytes\":1,\"bootstrap_addrs\":[],\"listen_port\":2}\n\t ",
       {"/d", 1, {}, 2, "", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto read = persisted_config_from_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

struct BadCase {
  std::string text;
  // The text reader's whole message.
  std::string file_error;
  // The argument reader's, where the window could have handed this value over at all.
  std::optional<std::string> argument_error;
};

TEST(PersistedConfigReaders, RefusalsTellWhatAndWhere) {
  const std::string rest = R"("bootstrap_addrs":[],"listen_port":2)";
  // The column counts from 1 and depends on the fault. For a wrong value it is the value's first
  // character: 17 characters of `data_dir` and 14 of the `quota_bytes` key put the value at 32.
  // For a missing field or a short list it is one past the closing bracket, so the 33-character
  // object without `bootstrap_addrs` gives 34. Editing a case's text shifts these numbers.
  const std::vector<BadCase> cases = {
      {R"({"Data_Dir":"/d","quota_bytes":1,)" + rest + "}", "missing field `data_dir` at line 1 column 71",
       "missing field `data_dir`"},
      {R"({"data_dir":"/d",)" + rest + "}", "missing field `quota_bytes` at line 1 column 55",
       "missing field `quota_bytes`"},
      {R"({"data_dir":"/d","quota_bytes":1})", "missing field `bootstrap_addrs` at line 1 column 34",
       "missing field `bootstrap_addrs`"},
      {"{\"data_dir\":\"/d\",\n\"quota_bytes\":1,\n\"quota_bytes\":2," + rest + "}",
       "duplicate field `quota_bytes` at line 3 column 1", std::nullopt},
      {R"({"data_dir":"/d","quota_bytes":1,)" + rest + "} {}", "trailing characters at line 1 column 72",
       std::nullopt},
      {R"({"data_dir":"/d","quota_bytes":1,)" + rest + ",}", "trailing comma at line 1 column 71", std::nullopt},
      {R"(["/d",1,[],2,])", "trailing comma at line 1 column 14", std::nullopt},
      {R"(["/d",1,["a",],2])", "trailing comma at line 1 column 14", std::nullopt},
      {"\xEF\xBB\xBF{\"data_dir\":\"/d\",\"quota_bytes\":1," + rest + "}",
       "expected a value, found byte 0xEF at line 1 column 1", std::nullopt},
      {R"({"data_dir":"/d","quota_bytes":"1",)" + rest + "}",
       "invalid type: a string, expected an unsigned integer at line 1 column 32",
       "invalid type: a string, expected an unsigned integer"},
      {R"({"data_dir":"/d","quota_bytes":-1,)" + rest + "}",
       "invalid value: a negative number, expected an unsigned integer at line 1 column 32",
       "invalid value: a negative number, expected an unsigned integer"},
      {R"({"data_dir":"/d","quota_bytes":1.5,)" + rest + "}",
       "invalid value: a number with a fraction or an exponent, expected an unsigned integer at line 1 column 32",
       "invalid value: a number with a fraction or an exponent, expected an unsigned integer"},
      {R"({"data_dir":"/d","quota_bytes":1,"bootstrap_addrs":[],"listen_port":65536})",
       "number out of range, expected at most 65535 at line 1 column 69", "number out of range, expected at most 65535"},
      {R"({"data_dir":"/d","quota_bytes":1,"bootstrap_addrs":[7],"listen_port":1})",
       "invalid type: a number, expected a string at line 1 column 53", "invalid type: a number, expected a string"},
      {R"({"data_dir":"/d","quota_bytes":1,)" + rest + R"(,"tor_socks_port":"9050"})",
       "invalid type: a string, expected an unsigned integer at line 1 column 88",
       "invalid type: a string, expected an unsigned integer"},
      {R"("config")", "invalid type: a string, expected struct PersistedConfig at line 1 column 1",
       "invalid type: a string, expected struct PersistedConfig"},
      {"null", "invalid type: null, expected struct PersistedConfig at line 1 column 1",
       "invalid type: null, expected struct PersistedConfig"},
      {R"(["/d",1,[]])", "invalid length 3, expected struct PersistedConfig with 6 elements at line 1 column 12",
       "invalid length 3, expected struct PersistedConfig with 6 elements"},
      {R"([])", "invalid length 0, expected struct PersistedConfig with 6 elements at line 1 column 3",
       "invalid length 0, expected struct PersistedConfig with 6 elements"},
      {R"(["/d",1,[],2,"",null,"x"])", "trailing characters at line 1 column 22",
       "invalid length 7, expected fewer elements in array"},
      {R"(["/d",1,[],2,"",null,"x",8])", "trailing characters at line 1 column 22",
       "invalid length 8, expected fewer elements in array"},
      {R"({"data_dir":"/d" "quota_bytes":1})", "expected `,` or `}`, found `\"` at line 1 column 18", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = persisted_config_from_json(c.text);
    // Asserted, because the error may be read only when the result holds one.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.file_error) << c.text;
    // Without an expected message the text is one that a parsed value cannot represent, such as a
    // trailing comma or a repeated key. With seven or eight list entries the two readers differ:
    // the file reader stops at the seventh, the argument reader tells the full length.
    if (c.argument_error) {
      auto argument = persisted_config_from_value(c.text);
      ASSERT_FALSE(argument) << c.text;
      EXPECT_EQ(argument.error(), *c.argument_error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quibex::desktop::test
