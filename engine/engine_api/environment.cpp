/*
 * Looks a variable up through env_text at each call, storing nothing.
 */
#include "engine/engine_api/environment.hpp"

#include "common/env.hpp"

namespace quibex::engine {

Environment process_environment() {
  return [](const char* name) { return env_text(name); };
}

}  // namespace quibex::engine
