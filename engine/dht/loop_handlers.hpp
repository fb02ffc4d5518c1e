#pragma once
// What the network loop does with each kind of item; every handler runs to its end without
// waiting.

#include "engine/dht/loop_state.hpp"

namespace quibex::engine {

void handle_command(LoopState& state, DhtCommand command);
void handle_tick(LoopState& state);
void handle_swarm_event(LoopState& state, SwarmEvent event);

}  // namespace quibex::engine
