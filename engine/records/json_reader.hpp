#pragma once
// A strict pull reader over the complete bytes of one JSON value. White space is only
// space, tab, line feed and carriage return; strings must be valid UTF-8 after their
// escapes are resolved; numbers are checked for JSON syntax. Every fault is thrown as a
// JsonFault whose text ends with the line and column where reading stopped. Nesting is
// bounded and skipping a value does not recurse, so deep input cannot exhaust the stack.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quibex::engine {

class JsonFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  // Objects and lists that may be open at once, the outermost included.
  static constexpr std::size_t kMaxDepth = 127;

  enum class Kind { Object, List, String, Number, Boolean, Null };

  explicit JsonReader(std::string_view text) : text_(text) {}
  // The reader keeps a view: a temporary string would be gone before reading starts.
  template <class T>
    requires std::same_as<T, std::string>
  explicit JsonReader(T&&) = delete;

  // The kind of the value that starts after white space; faults when none starts there.
  Kind kind();
  // Skips white space and returns the offset of the next byte.
  std::size_t mark();

  std::string read_string(std::string_view wanted = "a string");
  std::optional<std::string> read_optional_string();
  std::uint64_t read_u64();
  bool read_bool();
  // Reads and discards one well-formed value of any kind.
  void skip_value();

  // Containers: begin() opens the object or list that kind() reported; accept_close()
  // closes it when its closing bracket is next; next_or_close() comes after a member or
  // element and returns true on a comma, false after closing the container.
  void begin();
  bool accept_close();
  bool next_or_close();
  // The key of an object member, with its colon.
  std::string read_key();
  // A list whose elements are each read by `element`.
  void read_list(std::string_view wanted, const std::function<void()>& element);

  // Only white space may remain.
  void finish();

  [[noreturn]] void fail(std::string_view fault) const { fail_at(pos_, fault); }
  [[noreturn]] void fail_at(std::size_t offset, std::string_view fault) const;
  [[noreturn]] void wrong_kind(Kind met, std::string_view wanted) const;
  // Faults on the next byte (or the end of input) where `wanted` should have been.
  [[noreturn]] void unexpected(std::string_view wanted);

 private:
  int peek();
  void expect_literal(std::string_view word) const;
  std::string parse_string();
  void append_escape(std::string& out);
  void append_utf8_sequence(std::string& out);
  unsigned read_hex4();
  enum class NumberShape { Unsigned, Negative, Fractional };
  NumberShape scan_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::array<char, kMaxDepth> closers_{};
};

}  // namespace quibex::engine
