#include "p2p/protocols/ping/ping_event.hpp"

namespace quibex::p2p::ping {

namespace {

struct Texts {
  const char* display;
  const char* debug;
};

// The texts of the kinds that carry no text of their own.
Texts fixed_texts(Failure::Kind kind) {
  return kind == Failure::Kind::Timeout ? Texts{"Ping timeout", "Timeout"}
                                        : Texts{"Ping protocol not supported", "Unsupported"};
}

}  // namespace

std::string Failure::display() const {
  if (kind != Kind::Other) return fixed_texts(kind).display;
  return "Ping error: " + text;
}

std::string Failure::debug() const {
  if (kind != Kind::Other) return fixed_texts(kind).debug;
  return "Other { error: \"" + text + "\" }";
}

}  // namespace quibex::p2p::ping
