/*
 * Holds either a value or an error, so that a function can report failure by returning it. fail()
 * wraps an error in its own type, which selects the error constructor even when T and E are the
 * same type. Callers test for a value before reading either side. The void specialisation keeps
 * just an optional error, and an empty one means success.
 */
#pragma once
// A value or an error: the explicit error value that crosses module boundaries.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quibex {

template <class E>
struct Failure {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Asio's future and coroutine plumbing needs a default-constructed value to assign into.
  Result()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  // Excluding Result itself leaves copying and moving to the implicit constructors, which a
  // forwarding U&& would otherwise beat for a non-const Result.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return std::get<0>(state_); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::move(std::get<1>(state_)); }

 private:
  T& checked_value() {
    // Stops a wrong access in builds with assertions; with NDEBUG, std::get throws
    // std::bad_variant_access, as it does in the const accessors.
    assert(has_value());
    return std::get<0>(state_);
  }
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Failure<G> failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  // An error must be present: dereferencing an empty optional is undefined, whereas std::get in
  // the general template throws.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace quibex
