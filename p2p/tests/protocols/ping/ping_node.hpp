#pragma once
// A swarm under test that runs ping alone.

#include "p2p/protocols/ping/ping_behaviour.hpp"
#include "p2p/tests/swarm/test_node.hpp"

namespace quibex::p2p::test {

using PingNode = TestNode<ping::Behaviour>;

}  // namespace quibex::p2p::test
