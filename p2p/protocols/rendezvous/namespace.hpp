#pragma once
// The name under which peers register at a rendezvous point and are found again: any text of
// at most 255 bytes.

#include "common/result.hpp"

#include <cstddef>
#include <string>

namespace quibex::p2p::rendezvous {

class Namespace {
 public:
  static constexpr std::size_t kMaxBytes = 255;

  // Refuses a text over kMaxBytes with "Namespace is too long".
  static Result<Namespace, std::string> make(std::string text);

  const std::string& text() const { return text_; }
  bool operator==(const Namespace&) const = default;
  auto operator<=>(const Namespace&) const = default;

 private:
  explicit Namespace(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quibex::p2p::rendezvous
