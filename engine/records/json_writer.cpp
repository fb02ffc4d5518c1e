/*
 * Builds JSON text in out_ through chained calls. Keys, values and opening brackets go through
 * before_value(), which places the comma and indentation ahead of them. One empty_ flag serves
 * every depth, because a container that has just closed leaves its parent non-empty. The caller
 * must match each begin with its end and give each key one value.
 */
#include "engine/records/json_writer.hpp"

#include <charconv>

namespace quibex::engine {

JsonWriter::JsonWriter(JsonForm form) : form_(form) { out_.reserve(128); }

// A value right after its key stays on the key's line and takes no comma, since key() came through
// here for both.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!empty_) out_ += ',';
  if (form_ == JsonForm::Indented) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  empty_ = false;
}

void JsonWriter::open(char bracket) {
  // Runs before the depth grows, so the bracket is indented as a member of the outer container.
  before_value();
  out_ += bracket;
  ++depth_;
  empty_ = true;
}

void JsonWriter::close(char bracket) {
  // Lowering the depth first lines the bracket up with the line that opened it; an empty container
  // closes on the same line, as `[]`.
  --depth_;
  if (!empty_ && form_ == JsonForm::Indented) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  out_ += bracket;
  // The closed container is itself a member of the enclosing one.
  empty_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_list() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_list() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += form_ == JsonForm::Indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  quoted(text);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  // The largest 64-bit value has 20 digits, and to_chars adds no terminator.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

void JsonWriter::quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case 0x08: out_ += "\\b"; break;
      case 0x09: out_ += "\\t"; break;
      case 0x0A: out_ += "\\n"; break;
      case 0x0C: out_ += "\\f"; break;
      case 0x0D: out_ += "\\r"; break;
      default:
        if (byte < 0x20) {
          out_ += "\\u00";
          out_ += kHex[byte >> 4];
          out_ += kHex[byte & 0x0F];
        } else {
          // 0x7F and every byte of a multi-byte character go out unchanged.
          out_ += c;
        }
    }
  }
  out_ += '"';
}

}  // namespace quibex::engine
