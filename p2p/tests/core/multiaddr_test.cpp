/*
 * Checks multiaddrs in their text and binary forms: both must round-trip, equivalent spellings
 * must become one canonical text, and malformed input must be refused with a given error. Most
 * tests are tables of pairs run through one loop, with the input traced so that a failure names
 * its case. The later tests look up parts of an address, build addresses from components, and
 * check equality and hashing.
 */
#include "p2p/core/multiaddr.hpp"

#include "p2p/tests/core/test_fixtures.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <unordered_set>

namespace quibex::p2p {
namespace {

using namespace test;

constexpr const char* seed_id = "12D3KooWJ4g1kJp61f3D5zZ1kBiK5n1aDb1stasoY15N7vw3aBYh";
// The bytes behind seed_id: 00 is the identity multihash and 24 its length, 36. The content is the
// encoded public key itself, 08011220 and 32 key bytes, so this id carries its key.
constexpr const char* seed_id_hex = "002408011220" "7a87cdd378797659944b346b55b0f6c4708bf803552309f57b02b035679432de";
// This id is a SHA-256 multihash (12 20 and 32 bytes), so it covers the second form of peer id.
constexpr const char* relayed_rsa_id = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

// A failure is recorded without ending the test, and the empty address returned lets the remaining
// cases run.
Multiaddr parse_ok(std::string_view text) {
  auto parsed = Multiaddr::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Multiaddr();
}

// Canonical text and bytes, checked against the multiaddr reference implementation.
TEST(Multiaddr, TextAndBytesMatchKnownEncodings) {
  // Each part is its protocol code as a varint, then its value. Port 4001 is 0fa1, high byte
  // first, after the code 06. Codes from 128 up take two bytes: udp is 273, written 91 02. Values
  // of varying size have their length in front, such as 0b for the 11 bytes of example.com, or 26
  // for the 38 bytes of seed_id.
  const std::pair<std::string, std::string> cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
      {"/ip4/1.2.3.4/udp/1234/quic-v1", "0401020304910204d2cd03"},
      {"/ip6/::1/tcp/8080", "2900000000000000000000000000000001061f90"},
      {"/ip6/2001:db8::ff00:42:8329/tcp/443/tls/ws", "2920010db8000000000000ff00004283290601bbc003dd03"},
      {"/ip6/fe80::1:0:0:1/udp/0", "29fe80000000000000000100000000000191020000"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "2900000000000000000000ffff01020304060001"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns6/foo.example/tcp/1", "370b666f6f2e6578616d706c65060001"},
      {"/dns/localhost/tcp/80", "35096c6f63616c686f7374060050"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {cat({"/ip4/127.0.0.1/tcp/4001/p2p/", seed_id}), cat({"047f000001060fa1a50326", seed_id_hex})},
      {cat({"/ip4/10.0.0.1/tcp/4001/p2p/", seed_id, "/p2p-circuit/p2p/", relayed_rsa_id}),
       cat({"040a000001060fa1a50326", seed_id_hex,
            "a202a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"})},
  };
  for (const auto& [text, hex] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_ok(text);
    EXPECT_EQ(parsed.to_string(), text);
    EXPECT_EQ(to_hex(parsed.to_bytes()), hex);
    auto decoded = Multiaddr::from_bytes(from_hex(hex));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, parsed);
    EXPECT_EQ(decoded->to_string(), text);
  }
}

TEST(Multiaddr, WritesEquivalentInputInItsCanonicalForm) {
  // In IPv6 the longest run of zero groups is shortened, so 1:0:0:2:0:0:0:3 gives up its three
  // zeros, not its two. Of equal runs the first is taken, as in 2001:db8::1:0:0:1, and a single
  // zero group stays. An IPv4-mapped address ends in dotted form: 102:304 is 1.2.3.4.
  const std::pair<std::string, std::string> cases[] = {
      {cat({"/ipfs/", seed_id}), cat({"/p2p/", seed_id})},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
      {"/ip6/0:0:0:0:0:0:0:0/tcp/1", "/ip6/::/tcp/1"},
      {"/ip6/2001:DB8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1"},
      {"/ip6/1:0:0:2:0:0:0:3", "/ip6/1:0:0:2::3"},
      {"/ip6/1:0:2:3:4:5:6:7", "/ip6/1:0:2:3:4:5:6:7"},
      {"/ip6/1:2:3:4:5:6:7:0", "/ip6/1:2:3:4:5:6:7:0"},
      {"/ip6/1:2:3:4:5:6:0:0", "/ip6/1:2:3:4:5:6::"},
      {"/ip6/::ffff:102:304", "/ip6/::ffff:1.2.3.4"},
      {"/dns4/b\xc3\xbc" "cher.example/tcp/1", "/dns4/b\xc3\xbc" "cher.example/tcp/1"},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    const auto parsed = parse_ok(input);
    EXPECT_EQ(parsed.to_string(), canonical);
    // The canonical text must lead back to the same address, or storing it as text would change
    // it.
    EXPECT_EQ(parse_ok(canonical), parsed);
  }
}

TEST(Multiaddr, RefusesMalformedText) {
  // An empty part is named by what was due there: after /ip4 it is a bad value, after a complete
  // ip4 an empty protocol name. A trailing slash is reported before either. quic-v1 takes no
  // value, so the 1 behind it is read as the next protocol. Leading zeros are refused in IPv4,
  // though ports may have them.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"//", "multiaddr must not end with /"},
      {"/ip4/1.2.3.4/tcp/1/", "multiaddr must not end with /"},
      {"/ip4/1.2.3.4/tcp/", "multiaddr must not end with /"},
      {"/p2p-circuit//", "multiaddr must not end with /"},
      {" /ip4/1.2.3.4/tcp/1", "multiaddr must begin with /"},
      {"ip4/1.2.3.4", "multiaddr must begin with /"},
      {"/ip4/1.2.3.4/tcp/1 ", "invalid tcp value"},
      {"/ip4", "missing value for ip4"},
      {"/ip4/1.2.3.4/tcp", "missing value for tcp"},
      {"/ip4//1.2.3.4", "invalid ip4 value"},
      {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
      {"/ip4/256.0.0.1", "invalid ip4 value"},
      {"/ip4/01.2.3.4", "invalid ip4 value"},
      {"/ip4/1.2.3", "invalid ip4 value"},
      {"/ip4/1.2.3.4.5", "invalid ip4 value"},
      {"/ip4/localhost", "invalid ip4 value"},
      {"/ip6/1.2.3.4", "invalid ip6 value"},
      {"/ip6/::1%eth0", "invalid ip6 value"},
      {"/ip6/1::2::3", "invalid ip6 value"},
      {"/tcp/65536", "invalid tcp value"},
      {"/tcp/-1", "invalid tcp value"},
      {"/tcp/+1", "invalid tcp value"},
      {"/udp/1x", "invalid udp value"},
      {"/dns4/ex\xff" "ample.com", "invalid dns4 value"},
      {"/quic-v1/1", "unknown protocol: 1"},
      {"/foo/1", "unknown protocol: foo"},
      {"/IP4/1.2.3.4", "unknown protocol: IP4"},
      {"/p2p/0OIl", "invalid peer id: invalid base58 character"},
      {cat({"/p2p/", std::string_view(seed_id).substr(0, 20)}), "invalid peer id"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fails_with(Multiaddr::parse(text), error, true));
  }
}

TEST(Multiaddr, RefusesMalformedBytes) {
  // 80 announces another byte that is not there, and 8000 spells zero in more bytes than it needs.
  // ffff03 is a well-formed varint for 65535, so it fails only as unknown. a50305 promises five
  // bytes and four follow. The last dns4 values hold a slash, which would split the text form, and
  // c328, which is not UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty multiaddr"},
      {"047f0000", "ip4 value truncated"},
      {"047f000001060f", "tcp value truncated"},
      {"2900000000", "ip6 value truncated"},
      {"80", "invalid protocol code"},
      {"8000", "invalid protocol code"},
      {"ffff03", "unknown protocol code 65535"},
      {"a503", "invalid p2p value length"},
      {"a5030500240801", "p2p value truncated"},
      {"a5030311010a", "invalid peer id: unsupported multihash code 0x11"},
      {"a50300", "invalid peer id"},
      {"3600", "invalid dns4 value"},
      {"3603612f62", "invalid dns4 value"},
      {"3602c328", "invalid dns4 value"},
  };
  for (const auto& [hex, error] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(fails_with(Multiaddr::from_bytes(from_hex(hex)), error, true));
  }
}

TEST(Multiaddr, FindsThePartsTheNodeNeeds) {
  // Two peer ids and two TCP ports, to show which one counts: peer_id() gives the last, the
  // destination behind the relay, while tcp_port() gives the first, 4001 and not 9.
  const auto circuit =
      parse_ok(cat({"/ip4/10.0.0.1/tcp/4001/p2p/", seed_id, "/p2p-circuit/tcp/9/p2p/", relayed_rsa_id}));
  EXPECT_EQ(circuit.peer_id(), PeerId::parse(relayed_rsa_id).value());
  EXPECT_EQ(circuit.tcp_port(), 4001);
  EXPECT_EQ(circuit.ip_address(), boost::asio::ip::make_address("10.0.0.1"));

  const auto v6 = parse_ok("/ip6/fe80::1/udp/5/quic-v1");
  EXPECT_EQ(v6.ip_address(), boost::asio::ip::make_address("fe80::1"));
  // The UDP port 5 must not be taken for a TCP port.
  EXPECT_EQ(v6.tcp_port(), std::nullopt);
  EXPECT_EQ(v6.peer_id(), std::nullopt);

  const auto named = parse_ok("/dns4/example.com/tcp/0");
  // A host name is not resolved, so there is no IP address. Port 0 is still a port, distinct from
  // having none.
  EXPECT_EQ(named.ip_address(), std::nullopt);
  EXPECT_EQ(named.tcp_port(), 0);
}

TEST(Multiaddr, BuildsFromComponents) {
  const auto peer = PeerId::parse(seed_id).value();
  // with() leaves the address it is called on as it was: base is extended here and still compared
  // in its short form below.
  const auto base = Multiaddr().with(Component::ip(boost::asio::ip::make_address("127.0.0.1"))).with(Component::tcp(4001));
  const auto full = base.with(Component::p2p(peer));
  EXPECT_EQ(base.to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(full, parse_ok(cat({"/ip4/127.0.0.1/tcp/4001/p2p/", seed_id})));

  auto relayed = full;
  // append() changes the address in place, so it works on a copy, and full stays usable in the
  // comparison below.
  relayed.append(Component::p2p_circuit());
  relayed.append(Component::p2p(PeerId::parse(relayed_rsa_id).value()));
  EXPECT_EQ(relayed.to_string(), cat({full.to_string(), "/p2p-circuit/p2p/", relayed_rsa_id}));

  // ip() chooses ip4 or ip6 from the address given, here ip6.
  const auto quic = Multiaddr()
                        .with(Component::ip(boost::asio::ip::make_address("::1")))
                        .with(Component::udp(443))
                        .with(Component::plain(Protocol::QuicV1));
  EXPECT_EQ(quic.to_string(), "/ip6/::1/udp/443/quic-v1");
  // plain() is for protocols without a value; tcp needs a port, so it throws.
  EXPECT_THROW(Component::plain(Protocol::Tcp), std::invalid_argument);

  std::vector<std::string> names;
  for (const auto& component : relayed) names.emplace_back(component.name());
  EXPECT_EQ(names, (std::vector<std::string>{"ip4", "tcp", "p2p", "p2p-circuit", "p2p"}));
  EXPECT_EQ(relayed.components()[2].value_text(), seed_id);
  // value() is the bare port, 4001 as two bytes, without the protocol code.
  EXPECT_EQ(relayed.components()[1].value(), from_hex("0fa1"));
}

TEST(Multiaddr, ComponentsCheckTheirValuesInEitherForm) {
  // parse() takes the value as text and from_value() as bytes; both give the same kind of
  // component, so 80 is stored as 0050.
  auto port = Component::parse(Protocol::Tcp, "80");
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(port->value(), from_hex("0050"));
  EXPECT_EQ(port->to_string(), "/tcp/80");
  auto host = Component::from_value(Protocol::Dns, bytes_of("example.com"));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->value_text(), "example.com");

  EXPECT_TRUE(fails_with(Component::parse(Protocol::QuicV1, "1"), "quic-v1 takes no value"));
  EXPECT_TRUE(fails_with(Component::parse(Protocol::Dns, ""), "invalid dns value"));
  EXPECT_TRUE(fails_with(Component::from_value(Protocol::Ip4, from_hex("7f0000")), "invalid ip4 value length 3"));
  EXPECT_TRUE(fails_with(Component::from_value(Protocol::Tls, from_hex("00")), "invalid tls value length 1"));
  // The bytes form a SHA-256 multihash whose digest is only three bytes long, so the length is
  // consistent and the peer id still refused.
  EXPECT_TRUE(fails_with(Component::from_value(Protocol::P2p, from_hex("1203010203")), "invalid peer id"));
}

TEST(Multiaddr, ComparesHashesAndFormatsByValue) {
  const auto a = parse_ok("/ip4/1.2.3.4/tcp/1");
  // Port 01 is read as the number 1, so the spelling is gone before anything is compared.
  const auto same = parse_ok("/ip4/1.2.3.4/tcp/01");
  const auto other_port = parse_ok("/ip4/1.2.3.4/tcp/2");
  const auto other_proto = parse_ok("/ip4/1.2.3.4/udp/1");
  EXPECT_EQ(a, same);
  EXPECT_NE(a, other_port);
  EXPECT_NE(a, other_proto);
  // Equal addresses must hash alike, or the set below could hold both. Its four entries count as
  // three, since a and same are one.
  EXPECT_EQ(std::hash<Multiaddr>{}(a), std::hash<Multiaddr>{}(same));
  std::unordered_set<Multiaddr> set{a, same, other_port, other_proto};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(fmt::format("dialing {}", a), "dialing /ip4/1.2.3.4/tcp/1");
}

}  // namespace
}  // namespace quibex::p2p
