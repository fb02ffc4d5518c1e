#include "engine/dht/advertise_ip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace quibex::engine {
namespace {

class AdvertiseIpTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("ADVERTISE_IP"); }
};

TEST_F(AdvertiseIpTest, ConfiguredValueIsReturnedExactlyUnlessBlank) {
  ::setenv("ADVERTISE_IP", "203.0.113.7", 1);
  EXPECT_EQ(resolve_advertise_ip(), "203.0.113.7");
  ::setenv("ADVERTISE_IP", " 203.0.113.7", 1);
  EXPECT_EQ(resolve_advertise_ip(), " 203.0.113.7");
  ::setenv("ADVERTISE_IP", " \t ", 1);
  const auto looked_up = resolve_advertise_ip();
  EXPECT_NE(looked_up, " \t ");
}

TEST_F(AdvertiseIpTest, WithoutAValueTheMachineAddressIsADottedQuad) {
  ::unsetenv("ADVERTISE_IP");
  const auto address = resolve_advertise_ip();
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
}

}  // namespace
}  // namespace quibex::engine
