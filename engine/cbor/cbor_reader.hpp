#pragma once
// A pull reader of CBOR (RFC 8949) over a byte span: the caller asks for the item it
// expects next and the reader checks that the input holds one. Definite and
// indefinite-length strings, arrays and maps are read; tags can be stepped over; any item,
// floats included, can be skipped whole. Maps, arrays and tags may be nested at most
// kMaxNesting levels deep, so hostile input cannot exhaust the stack. Every fault throws
// CborError whose text names the fault and its offset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::engine::cbor {

enum class Major : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple };

// The head of an item: its major type, the low five bits of its initial byte and the
// argument those bits announce (value, length, count, tag number or a float's raw bits).
struct Head {
  Major major = Major::Unsigned;
  std::uint8_t info = 0;
  std::uint64_t argument = 0;

  bool indefinite() const { return info == 31; }
  bool is_break() const { return major == Major::Simple && info == 31; }
  bool is_null() const { return major == Major::Simple && info == 22; }
  bool is_bool() const { return major == Major::Simple && (info == 20 || info == 21); }
};

// Levels of maps, arrays and tags that may be open at once; opening one more is a fault.
inline constexpr unsigned kMaxNesting = 127;

// The bytes of a string item seen as characters.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What an item is, for fault descriptions: "null", "integer `5`", "map", ...
std::string describe(const Head& head);

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> input) : input_(input) {}
  CborReader(const CborReader&) = delete;
  CborReader& operator=(const CborReader&) = delete;

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == input_.size(); }

  // The head of the next item, left unread.
  Head peek() const;

  // Holds levels of nesting open; they close when it goes.
  class Nesting {
   public:
    Nesting(Nesting&& other) noexcept;
    Nesting& operator=(Nesting&&) = delete;
    ~Nesting();

   private:
    friend class CborReader;
    Nesting(CborReader& reader, unsigned levels) : reader_(&reader), levels_(levels) {}
    CborReader* reader_;
    unsigned levels_;
  };

  // The elements of an open array, or the pairs of an open map.
  class Sequence {
   public:
    // True while another element (or key-value pair) follows; the end of an indefinite
    // sequence is consumed here.
    bool next();

   private:
    friend class CborReader;
    Sequence(CborReader& reader, Nesting nesting, std::optional<std::uint64_t> count)
        : reader_(&reader), nesting_(std::move(nesting)), remaining_(count) {}
    CborReader* reader_;
    Nesting nesting_;
    std::optional<std::uint64_t> remaining_;  // none while indefinite
    bool ended_ = false;
  };

  // Reads the tags in front of the next item; each one stays a level of nesting until the
  // returned guard goes, so the tagged item is read inside them.
  [[nodiscard]] Nesting skip_tags();

  [[nodiscard]] Sequence open_array();
  [[nodiscard]] Sequence open_map();
  std::uint64_t read_unsigned();
  bool read_bool();
  void read_null();
  // A byte or text string of definite or indefinite length; text is checked to be UTF-8.
  std::vector<std::uint8_t> read_bytes();
  std::string read_text();

  // Reads one whole item of any kind and forgets it.
  void skip();

  [[noreturn]] void fail(std::string_view description) const;

 private:
  Head decode_head(std::size_t& pos) const;
  Head read_head() { return decode_head(pos_); }
  Nesting enter(unsigned levels = 1);
  Sequence sequence_after(const Head& head);
  Head expect(Major major, std::string_view expected);
  void read_string(const Head& head, std::vector<std::uint8_t>* out);
  std::span<const std::uint8_t> take(std::uint64_t count);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

}  // namespace quibex::engine::cbor
