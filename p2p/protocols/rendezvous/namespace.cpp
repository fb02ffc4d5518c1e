/*
 * Guards the only public way to make a Namespace from text; size() counts bytes, so 255 pass, 256
 * are refused and an empty text is accepted.
 */
#include "p2p/protocols/rendezvous/namespace.hpp"

#include <utility>

namespace quibex::p2p::rendezvous {

Result<Namespace, std::string> Namespace::make(std::string text) {
  if (text.size() > kMaxBytes) return fail(std::string("Namespace is too long"));
  return Namespace(std::move(text));
}

}  // namespace quibex::p2p::rendezvous
