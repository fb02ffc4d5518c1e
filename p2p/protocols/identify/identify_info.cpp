/*
 * Combines partial identify data: merge joins the messages of one exchange, and applied_to lays
 * the result over what was known before.
 */
#include "p2p/protocols/identify/identify_info.hpp"

#include <iterator>
#include <utility>

namespace quibex::p2p::identify {

namespace {

template <class T>
void extend(std::optional<std::vector<T>>& into, std::optional<std::vector<T>> more) {
  // An absent list changes nothing. Two present lists are joined in order and duplicates stay: [a]
  // and [a, b] give [a, a, b].
  if (!more) return;
  if (!into) {
    into = std::move(more);
    return;
  }
  into->insert(into->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
}

template <class T>
void replace(std::optional<T>& into, std::optional<T> later) {
  if (later) into = std::move(later);
}

}  // namespace

void InfoUpdate::merge(InfoUpdate later) {
  replace(public_key, std::move(later.public_key));
  replace(protocol_version, std::move(later.protocol_version));
  replace(agent_version, std::move(later.agent_version));
  extend(listen_addrs, std::move(later.listen_addrs));
  extend(protocols, std::move(later.protocols));
  replace(observed_addr, std::move(later.observed_addr));
}

// A list that is present replaces the known one whole, unlike in merge: [c] over [a, b] gives [c].
Info InfoUpdate::applied_to(Info base) const {
  if (public_key) base.public_key = *public_key;
  if (protocol_version) base.protocol_version = *protocol_version;
  if (agent_version) base.agent_version = *agent_version;
  if (listen_addrs) base.listen_addrs = *listen_addrs;
  if (protocols) base.protocols = *protocols;
  if (observed_addr) base.observed_addr = *observed_addr;
  return base;
}

}  // namespace quibex::p2p::identify
