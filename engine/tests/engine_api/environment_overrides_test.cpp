/*
 * Checks how environment text becomes engine settings, using tables of inputs and expected results
 * and without starting an engine. The parsers for ports, address lists and privacy words are
 * tested alone first, then the function that lays their results over a configuration, and last the
 * streaming port and the log line. Text that a port or privacy parser refuses gives an empty
 * optional, which leaves the configured value in place or, for the streaming port, gives 0. The
 * variables come from a map behind a function, so the process environment plays no part.
 */
#include "engine/engine_api/effective_settings.hpp"
#include "engine/engine_api/privacy_line.hpp"
#include "engine/engine_api/streaming_port.hpp"
#include "engine/engine_api/parse_bootstrap_addrs.hpp"
#include "engine/engine_api/parse_port_number.hpp"
#include "engine/engine_api/parse_privacy_word.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quibex::engine {
namespace {

// The returned function owns the map, so it stays valid after the argument is gone. A missing name
// gives nullopt, while a name set to "" gives an empty string. The difference matters: an empty
// NODE_STORAGE or BOOTSTRAP_ADDRS replaces the configured value, and an absent one does not.
Environment table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    if (auto found = values.find(name); found != values.end()) return found->second;
    return std::nullopt;
  };
}

// The large numbers guard against wrap-around: 65536 cut to 16 bits would pass as 0, 4294967297
// cut to 32 bits would pass as 1, and the twenty nines do not fit in 64 bits. Leading zeros do not
// count towards a limit on length.
TEST(ParsePortNumber, AcceptsDigitsWithAnOptionalPlusUpTo65535) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080},   {"+8080", 8080},  {"0", 0},         {"65535", 65535},         {"0008080", 8080},
      {"65536", {}},    {" 8080", {}},    {"8080 ", {}},    {"-1", {}},               {"+", {}},
      {"", {}},         {"++1", {}},      {"80a", {}},      {"99999999999999999999", {}}, {"4294967297", {}},
      {"\xef\xbc\x98", {}},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_number(c.text), c.port) << "\"" << c.text << "\"";
}

// Splitting comes before trimming: " a , ,b" gives " a ", " " and "b", the middle piece trims to
// nothing and is dropped, and the rest keep their order. The pieces are not checked as addresses
// here.
TEST(ParseBootstrapAddrs, SplitsAtCommasTrimsUnicodeSpaceAndDropsEmptyPieces) {
  using List = std::vector<std::string>;
  // Some literals are broken in two because a hex escape takes in every hex digit that follows:
  // "\xa0" directly before an "a" would be read as one longer escape.
  const struct {
    std::string text;
    List list;
  } cases[] = {
      {" a , ,b", {"a", "b"}},
      {"", {}},
      {" , ,, ", {}},
      {"/ip4/1.2.3.4/tcp/1", {"/ip4/1.2.3.4/tcp/1"}},
      {"c,a,b", {"c", "a", "b"}},
      {"\ta\n,\r\vb\f", {"a", "b"}},
      // No-break space, ideographic space, line separator and next-line are white space too.
      {"\xc2\xa0" "a\xe3\x80\x80,\xe2\x80\xa8" "b\xc2\x85", {"a", "b"}},
      // Inner space stays, and so does a character that only looks blank.
      {"a b, \xe2\x80\x8b" "c", {"a b", "\xe2\x80\x8b" "c"}},
      // Bytes that are not UTF-8 are not taken for space.
      {"\xa0x\xc2", {"\xa0x\xc2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bootstrap_addrs(c.text), c.list) << "\"" << c.text << "\"";
}

// Relay-only mode has three spellings, "relay", "relayonly" and "relay_only", in any case. A
// hyphen or a space in place of the underscore is refused, and so is surrounding space, unlike in
// the address list.
TEST(ParsePrivacyWord, IgnoresCaseButNotSpace) {
  const struct {
    std::string word;
    std::optional<PrivacyMode> mode;
  } cases[] = {
      {"normal", PrivacyMode::Normal},
      {"NORMAL", PrivacyMode::Normal},
      {"relay", PrivacyMode::RelayOnly},
      {"RelayOnly", PrivacyMode::RelayOnly},
      {"Relay_Only", PrivacyMode::RelayOnly},
      {"TOR", PrivacyMode::Tor},
      {"tor", PrivacyMode::Tor},
      {" tor", {}},
      {"tor ", {}},
      {"off", {}},
      {"", {}},
      {"relay-only", {}},
      {"relay only", {}},
      // The Kelvin sign lower-cases to "k" and the dotted capital I to "i" with a dot: neither
      // makes one of the words.
      {"NORMAL\xe2\x84\xaa", {}},
      {"\xc4\xb0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_privacy_word(c.word), c.mode) << "\"" << c.word << "\"";
}

// Leaves the Tor port unset, so that a row can show the variable adding a port that the
// configuration lacks.
EngineConfig configured() {
  EngineConfig config;
  config.data_dir = "/configured";
  config.bootstrap_addrs = {"/ip4/10.0.0.1/tcp/4001"};
  config.quota_bytes = 1'000;
  config.listen_port = 4001;
  config.privacy_mode = PrivacyMode::RelayOnly;
  return config;
}

// Repeats the values of configured() in the result type. The two must be changed together, as rows
// with no valid variable expect exactly this.
EffectiveSettings as_configured() {
  EffectiveSettings settings;
  settings.data_dir = "/configured";
  settings.bootstrap_addrs = {"/ip4/10.0.0.1/tcp/4001"};
  settings.quota_bytes = 1'000;
  settings.listen_port = 4001;
  settings.privacy_mode = PrivacyMode::RelayOnly;
  return settings;
}

TEST(EffectiveSettings, EachVariableReplacesItsSettingOnlyWhenValid) {
  // Starts from a fresh copy for each row, so a row names only what its variables change and
  // nothing carries over to the next. The parameter is generic because every lambda has a type of
  // its own.
  const auto with = [](auto change) {
    auto settings = as_configured();
    change(settings);
    return settings;
  };
  const struct {
    std::map<std::string, std::string> environment;
    EffectiveSettings expected;
  } cases[] = {
      {{}, as_configured()},
      {{{"NODE_STORAGE", "/from/env"}}, with([](auto& s) { s.data_dir = "/from/env"; })},
      // Taken verbatim: not trimmed, and empty means the working directory.
      {{{"NODE_STORAGE", " x "}}, with([](auto& s) { s.data_dir = " x "; })},
      {{{"NODE_STORAGE", ""}}, with([](auto& s) { s.data_dir = ""; })},
      {{{"LISTEN_PORT", "+8080"}}, with([](auto& s) { s.listen_port = 8080; })},
      {{{"LISTEN_PORT", "0"}}, with([](auto& s) { s.listen_port = 0; })},
      {{{"LISTEN_PORT", "65536"}}, as_configured()},
      {{{"LISTEN_PORT", " 8080"}}, as_configured()},
      {{{"LISTEN_PORT", "-1"}}, as_configured()},
      {{{"LISTEN_PORT", "+"}}, as_configured()},
      {{{"LISTEN_PORT", ""}}, as_configured()},
      {{{"BOOTSTRAP_ADDRS", " a , ,b"}}, with([](auto& s) { s.bootstrap_addrs = {"a", "b"}; })},
      // An empty list still replaces the configured one.
      {{{"BOOTSTRAP_ADDRS", ""}}, with([](auto& s) { s.bootstrap_addrs.clear(); })},
      {{{"BOOTSTRAP_ADDRS", " , "}}, with([](auto& s) { s.bootstrap_addrs.clear(); })},
      {{{"PRIVACY_MODE", "TOR"}}, with([](auto& s) { s.privacy_mode = PrivacyMode::Tor; })},
      {{{"PRIVACY_MODE", "NORMAL"}}, with([](auto& s) { s.privacy_mode = PrivacyMode::Normal; })},
      {{{"PRIVACY_MODE", " tor"}}, as_configured()},
      {{{"PRIVACY_MODE", "off"}}, as_configured()},
      // Present from the environment even though the configuration had none.
      {{{"TOR_SOCKS_PORT", "9150"}}, with([](auto& s) { s.tor_socks_port = 9150; })},
      {{{"TOR_SOCKS_PORT", "x"}}, as_configured()},
      // The quota has no variable, and the streaming port is not part of the configuration.
      {{{"QUOTA_BYTES", "5"}, {"STREAMING_PORT", "9000"}}, as_configured()},
      {{{"NODE_STORAGE", "/s"}, {"LISTEN_PORT", "1"}, {"BOOTSTRAP_ADDRS", "b"}, {"PRIVACY_MODE", "tor"},
        {"TOR_SOCKS_PORT", "2"}},
       with([](auto& s) {
         s.data_dir = "/s";
         s.listen_port = 1;
         s.bootstrap_addrs = {"b"};
         s.privacy_mode = PrivacyMode::Tor;
         s.tor_socks_port = 2;
       })},
  };
  // The whole settings are compared, so a variable that disturbed some other setting would fail
  // its row too. The rows have no names, so the message lists the variables, such as
  // LISTEN_PORT="+8080".
  for (const auto& c : cases) {
    std::string names;
    for (const auto& [name, value] : c.environment) names += name + "=\"" + value + "\" ";
    EXPECT_EQ(effective_settings(configured(), table(c.environment)), c.expected) << names;
  }
}

TEST(EffectiveSettings, TheConfiguredTorPortStaysWithoutItsVariable) {
  auto config = configured();
  config.tor_socks_port = 9050;
  // The result is an optional, and an empty one is unequal to any number, so this also fails if
  // the port is lost.
  EXPECT_EQ(effective_settings(config, table({})).tor_socks_port, 9050);
  EXPECT_EQ(effective_settings(config, table({{"TOR_SOCKS_PORT", "+9150"}})).tor_socks_port, 9150);
}

// Unset, unparsable and a literal "0" all give 0, so a caller cannot tell them apart. Binding to
// port 0 lets the system choose a free port.
TEST(StreamingPort, IsTheVariablesPortOrZero) {
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {{{}, 0}, {"8081", 8081}, {"+8081", 8081}, {"0", 0}, {"65536", 0}, {"", 0}, {" 1", 0}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    // A row without a value adds no entry, which tests an absent variable and not an empty one.
    // The empty one has its own row.
    if (c.value) values["STREAMING_PORT"] = *c.value;
    EXPECT_EQ(streaming_port(table(values)), c.port) << c.value.value_or("(unset)");
  }
}

TEST(PrivacyLine, NamesTheModeAndThePortAsPresentOrNot) {
  EXPECT_EQ(privacy_line(PrivacyMode::Normal, std::nullopt), "[engine] privacy_mode=Normal tor_socks_port=None");
  EXPECT_EQ(privacy_line(PrivacyMode::RelayOnly, 9050), "[engine] privacy_mode=RelayOnly tor_socks_port=Some(9050)");
  // Port 0 is still printed as Some(0): the line depends on whether a port is present, not on
  // whether it is nonzero.
  EXPECT_EQ(privacy_line(PrivacyMode::Tor, 0), "[engine] privacy_mode=Tor tor_socks_port=Some(0)");
}

}  // namespace
}  // namespace quibex::engine
