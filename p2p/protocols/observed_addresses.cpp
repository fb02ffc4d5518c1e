/*
 * Keeps a short list of direct addresses without repeats, oldest at the front, and merges it with
 * other lists on request.
 */
#include "p2p/protocols/observed_addresses.hpp"

#include <algorithm>

namespace quibex::p2p {

void ObservedAddresses::add(const Multiaddr& address) {
  if (address.is_relayed()) return;
  // Erasing first moves a repeated address to the end. With a limit of 3 and A, B, C held, adding
  // A gives B, C, A; adding D then drops B.
  std::erase(newest_last_, address);
  newest_last_.push_back(address);
  if (newest_last_.size() > limit_) newest_last_.erase(newest_last_.begin());
}

std::vector<Multiaddr> ObservedAddresses::direct_with(std::initializer_list<const std::vector<Multiaddr>*> more) const {
  std::vector<Multiaddr> out;
  auto add = [&out](const Multiaddr& address) {
    if (!address.is_relayed() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  };
  std::for_each(newest_last_.rbegin(), newest_last_.rend(), add);
  for (const auto* list : more) std::for_each(list->begin(), list->end(), add);
  return out;
}

}  // namespace quibex::p2p
