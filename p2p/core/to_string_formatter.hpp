#pragma once
// A fmt formatter for the types of this library that print as their to_string() text, so that
// "{}" gives the same text as to_string() (with the width and fill of a string).

#include <fmt/format.h>

#include <string_view>

namespace quibex::p2p {

template <class T>
struct ToStringFormatter : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const T& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};

}  // namespace quibex::p2p
