#pragma once
// Writes JSON into one growing buffer, in either form. Keys are written in the order the
// caller gives them; the writer only places separators, line breaks and indentation.

#include "engine/records/json_form.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quibex::engine {

class JsonWriter {
 public:
  explicit JsonWriter(JsonForm form);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_list();
  JsonWriter& end_list();
  // Starts an object member; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // The text written so far; the writer is spent afterwards.
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void quoted(std::string_view text);

  std::string out_;
  JsonForm form_;
  std::size_t depth_ = 0;
  // No member or element written yet at the current depth.
  bool empty_ = true;
  // A key was written and its value is next.
  bool after_key_ = false;
};

}  // namespace quibex::engine
