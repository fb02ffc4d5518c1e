/*
 * Walks JSON text with a single cursor, pos_, and hands out values as the caller asks for them.
 * kind() skips white space and leaves the cursor on the first byte of a value, which the readers
 * then consume from there. Open containers live in closers_, a stack of the brackets still owed,
 * so accept_close() and next_or_close() know what must end each level. After its one value a
 * caller uses finish() to refuse anything left over.
 */
#include "engine/records/json_reader.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quibex::engine {

namespace {

constexpr int kEnd = -1;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_plain_ascii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

std::string_view kind_name(JsonReader::Kind kind) {
  switch (kind) {
    case JsonReader::Kind::Object: return "an object";
    case JsonReader::Kind::List: return "a list";
    case JsonReader::Kind::String: return "a string";
    case JsonReader::Kind::Number: return "a number";
    case JsonReader::Kind::Boolean: return "a boolean";
    case JsonReader::Kind::Null: return "null";
  }
  return "a value";
}

}  // namespace

void JsonReader::fail_at(std::size_t offset, std::string_view fault) const {
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  throw JsonFault(fmt::format("{} at line {} column {}", fault, line, column));
}

void JsonReader::wrong_kind(Kind met, std::string_view wanted) const {
  fail(fmt::format("invalid type: {}, expected {}", kind_name(met), wanted));
}

void JsonReader::unexpected(std::string_view wanted) {
  const int c = peek();
  if (c == kEnd) fail(fmt::format("input ended, expected {}", wanted));
  if (c > 0x20 && c < 0x7F) fail(fmt::format("expected {}, found `{}`", wanted, static_cast<char>(c)));
  fail(fmt::format("expected {}, found byte 0x{:02X}", wanted, c));
}

int JsonReader::peek() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
}

std::size_t JsonReader::mark() {
  peek();
  return pos_;
}

// Compares without moving the cursor. Text after the word is not looked at: in `truex` the `x` is
// left for the next structural check or finish() to refuse.
void JsonReader::expect_literal(std::string_view word) const {
  if (text_.substr(pos_, word.size()) != word) fail(fmt::format("invalid literal, expected `{}`", word));
}

// Calling it twice gives the same answer. A literal is checked in full here, which lets
// read_bool(), read_optional_string() and skip_value() step over it by length alone; a number is
// judged by its first character and checked later in scan_number().
JsonReader::Kind JsonReader::kind() {
  const int c = peek();
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::List;
    case '"': return Kind::String;
    case 't': expect_literal("true"); return Kind::Boolean;
    case 'f': expect_literal("false"); return Kind::Boolean;
    case 'n': expect_literal("null"); return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      unexpected("a value");
  }
}

std::string JsonReader::read_string(std::string_view wanted) {
  const Kind met = kind();
  if (met != Kind::String) wrong_kind(met, wanted);
  return parse_string();
}

std::optional<std::string> JsonReader::read_optional_string() {
  const Kind met = kind();
  if (met == Kind::Null) {
    pos_ += 4;
    return std::nullopt;
  }
  if (met != Kind::String) wrong_kind(met, "a string or null");
  return parse_string();
}

// Only plain digits pass: `1.0`, `1e3` and `-0` are refused by shape, whatever their value. The
// text is scanned first, so a syntax error is reported before a shape or range error, and those
// two point at the number's start.
std::uint64_t JsonReader::read_u64() {
  constexpr std::string_view kWanted = "an unsigned integer";
  const Kind met = kind();
  if (met != Kind::Number) wrong_kind(met, kWanted);
  const std::size_t start = pos_;
  switch (scan_number()) {
    case NumberShape::Negative: fail_at(start, fmt::format("invalid value: a negative number, expected {}", kWanted));
    case NumberShape::Fractional:
      fail_at(start, fmt::format("invalid value: a number with a fraction or an exponent, expected {}", kWanted));
    case NumberShape::Unsigned: break;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (error != std::errc{}) fail_at(start, "number out of range, expected at most 18446744073709551615");
  return value;
}

bool JsonReader::read_bool() {
  const Kind met = kind();
  if (met != Kind::Boolean) wrong_kind(met, "a boolean");
  const bool value = text_[pos_] == 't';
  pos_ += value ? 4 : 5;
  return value;
}

// Moves the cursor past one number and reports its shape without computing a value. A minus sign
// outranks a fraction, so `-1.5` stays Negative.
JsonReader::NumberShape JsonReader::scan_number() {
  NumberShape shape = NumberShape::Unsigned;
  auto digits = [this] {
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number, expected a digit");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  auto next_is = [this](std::string_view chars) {
    return pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos;
  };
  if (next_is("-")) {
    ++pos_;
    shape = NumberShape::Negative;
  }
  // A leading zero stands alone: `01` ends after the 0, and the 1 faults at the next structural
  // check or in finish().
  if (next_is("0")) {
    ++pos_;
  } else {
    digits();
  }
  if (next_is(".")) {
    ++pos_;
    digits();
    if (shape == NumberShape::Unsigned) shape = NumberShape::Fractional;
  }
  if (next_is("eE")) {
    ++pos_;
    if (next_is("+-")) ++pos_;
    digits();
    if (shape == NumberShape::Unsigned) shape = NumberShape::Fractional;
  }
  return shape;
}

// Expects the cursor on the opening quote and leaves it after the closing one. Each pass consumes
// at least one byte or throws, so the loop ends.
std::string JsonReader::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) fail("input ended inside a string");
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return out;
    }
    if (byte == '\\') {
      append_escape(out);
    } else if (byte < 0x20) {
      fail("control character in a string");
    } else if (byte < 0x80) {
      // Plain ASCII goes over in runs: chunk data in Base64 is hundreds of kilobytes of it.
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_plain_ascii(text_[pos_])) ++pos_;
      out.append(text_.substr(start, pos_ - start));
    } else {
      append_utf8_sequence(out);
    }
  }
}

void JsonReader::append_escape(std::string& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) fail("input ended inside a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_at(pos_ - 1, "invalid escape in a string");
  }
  unsigned cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in a string escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in a string escape");
    pos_ += 2;
    const unsigned low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in a string escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, that is
    // U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
}

// The cursor moves only after a digit is accepted, so a fault points at the bad one. `00e9` builds
// up to 14 * 16 + 9 = 233.
unsigned JsonReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (pos_ >= text_.size()) fail("input ended inside a string");
    const char c = text_[pos_];
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid hexadecimal digit in a string escape");
    }
    value = value * 16 + digit;
  }
  return value;
}

void JsonReader::append_utf8_sequence(std::string& out) {
  // Well-formed sequences only: no overlong forms, no surrogates, nothing above U+10FFFF.
  const auto lead = static_cast<unsigned char>(text_[pos_]);
  std::size_t continuation = 0;
  // low and high bound the next continuation byte. Some leads narrow them for the first one only:
  // E0 80 would start an overlong form, ED A0 a surrogate and F4 90 a value above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    fail("invalid UTF-8 in a string");
  }
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (pos_ + i >= text_.size()) fail_at(pos_ + i, "invalid UTF-8 in a string");
    const auto byte = static_cast<unsigned char>(text_[pos_ + i]);
    if (byte < low || byte > high) fail_at(pos_ + i, "invalid UTF-8 in a string");
    low = 0x80;
    high = 0xBF;
  }
  out.append(text_.substr(pos_, continuation + 1));
  pos_ += continuation + 1;
}

// Needs the cursor on the bracket, where kind() leaves it. The depth test comes first because
// closers_ has room for exactly kMaxDepth entries.
void JsonReader::begin() {
  if (depth_ == kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  closers_[depth_++] = text_[pos_] == '{' ? '}' : ']';
  ++pos_;
}

// A container must be open, since the top of closers_ is read. On any other byte only white space
// has been skipped, so the caller can go on reading there.
bool JsonReader::accept_close() {
  if (peek() != closers_[depth_ - 1]) return false;
  ++pos_;
  --depth_;
  return true;
}

// A comma before a closing bracket is not caught here: for `[1,]` this returns true and the next
// read faults on the `]`.
bool JsonReader::next_or_close() {
  if (peek() == ',') {
    ++pos_;
    return true;
  }
  if (accept_close()) return false;
  unexpected(closers_[depth_ - 1] == '}' ? "`,` or `}`" : "`,` or `]`");
}

std::string JsonReader::read_key() {
  if (peek() != '"') unexpected("a string key");
  std::string key = parse_string();
  if (peek() != ':') unexpected("`:`");
  ++pos_;
  return key;
}

// Loops with closers_ as its stack; floor is the depth to come back to. For `{"a":[1,2]}` it opens
// the object, reads the key, opens the list and skips 1; the comma sends it round for 2, after
// which both containers close and the depth is floor again.
void JsonReader::skip_value() {
  const std::size_t floor = depth_;
  do {
    const Kind met = kind();
    if (met == Kind::Object || met == Kind::List) {
      begin();
      if (!accept_close()) {
        if (met == Kind::Object) read_key();
        // In a do-while this jumps to the condition, which holds because begin() raised the depth;
        // the next pass reads the first element or member value.
        continue;
      }
    } else if (met == Kind::String) {
      parse_string();
    } else if (met == Kind::Number) {
      scan_number();
    } else {
      pos_ += text_[pos_] == 'f' ? 5 : 4;
    }
    // Close every container that ends here; after a comma inside an object a key comes next.
    while (depth_ > floor && !next_or_close()) {
    }
    if (depth_ > floor && closers_[depth_ - 1] == '}') read_key();
  } while (depth_ > floor);
}

void JsonReader::read_list(std::string_view wanted, const std::function<void()>& element) {
  const Kind met = kind();
  if (met != Kind::List) wrong_kind(met, wanted);
  begin();
  if (accept_close()) return;
  // `element` must consume exactly one value, or next_or_close() meets the wrong byte. An empty
  // list has already returned without calling it.
  do {
    element();
  } while (next_or_close());
}

void JsonReader::finish() {
  if (peek() != kEnd) fail("trailing characters after the value");
}

}  // namespace quibex::engine
