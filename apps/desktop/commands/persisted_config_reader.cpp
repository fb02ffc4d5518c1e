/*
 * Parses the settings record from JSON, written either as an object with named fields or as a list
 * of values in `kConfigFields` order. `ConfigReader` goes through the text once, filling `config_`
 * field by field, and the first fault ends it with an exception that the two public functions turn
 * into a failed result. A reader serves one text only, because `read` uses up the input and moves
 * the record out.
 */
#include "apps/desktop/commands/persisted_config.hpp"

#include "engine/records/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quibex::desktop {

namespace {

using engine::JsonFault;
using engine::JsonReader;

// The order carries meaning: an index here selects the case in `read_field` and is the position in
// the list form, and the first `kRequiredFields` entries are the required ones. A new optional
// field belongs at the end, with a case of its own.
constexpr std::array<std::string_view, 6> kConfigFields{"data_dir",    "quota_bytes",  "bootstrap_addrs",
                                                        "listen_port", "privacy_mode", "tor_socks_port"};
// The fields every object and every list must hold; the others default.
constexpr std::size_t kRequiredFields = 4;
constexpr std::string_view kRecordName = "struct PersistedConfig";

// Where the text came from decides three rules: repeated keys, what may follow a list's sixth
// value, and whether errors tell a place (an argument was parsed before it got here, so a place
// in its re-written form would mean nothing to the page).
enum class Source { FileText, Argument };

class ConfigReader {
 public:
  ConfigReader(std::string_view text, Source source) : text_(text), reader_(text), source_(source) {}

  PersistedConfig read() {
    const JsonReader::Kind met = reader_.kind();
    if (met == JsonReader::Kind::Object) {
      read_object();
    } else if (met == JsonReader::Kind::List) {
      read_list();
    } else {
      // A bare value such as `12` or `null` ends here. The call has to throw, or a record of mere
      // defaults would be returned.
      reader_.wrong_kind(met, kRecordName);
    }
    if (source_ == Source::FileText) {
      // An argument needs no such check, as it was written out from a single parsed value.
      const std::size_t after = reader_.mark();
      if (after < text_.size()) reader_.fail_at(after, "trailing characters");
    }
    return std::move(config_);
  }

 private:
  void read_object() {
    std::array<bool, kConfigFields.size()> seen{};
    reader_.begin();
    if (!reader_.accept_close()) {
      do {
        const std::size_t key_at = reader_.mark();
        // An empty object was already taken by `accept_close`, so a closing brace in place of a
        // key can only follow a comma, as in `{"quota_bytes":1,}`.
        if (key_at < text_.size() && text_[key_at] == '}') reader_.fail_at(key_at, "trailing comma");
        const std::string key = reader_.read_key();
        const auto found = std::find(kConfigFields.begin(), kConfigFields.end(), key);
        if (found == kConfigFields.end()) {
          // Unknown fields are passed over, value included. The `continue` still evaluates the
          // loop condition, which takes the comma or the closing brace.
          reader_.skip_value();
          continue;
        }
        const auto index = static_cast<std::size_t>(found - kConfigFields.begin());
        // The fault points to the start of the repeated key, which is why the position was taken
        // before the key was read.
        if (seen[index]) reader_.fail_at(key_at, fmt::format("duplicate field `{}`", *found));
        seen[index] = true;
        read_field(index);
      } while (reader_.next_or_close());
    }
    // Checked only after the last member, since members may come in any order. The first gap in
    // table order is reported, so `{}` gives "missing field `data_dir`".
    for (std::size_t index = 0; index < kRequiredFields; ++index) {
      if (!seen[index]) reader_.fail(fmt::format("missing field `{}`", kConfigFields[index]));
    }
  }

  void read_list() {
    reader_.begin();
    for (std::size_t index = 0; index < kConfigFields.size(); ++index) {
      // No comma stands before the first value, so only the closing bracket is looked for there;
      // later values need a comma or the end of the list.
      const bool closed = index == 0 ? reader_.accept_close() : !reader_.next_or_close();
      if (closed) {
        // A list of two values closes at index 2 and is refused with "invalid length 2, expected
        // struct PersistedConfig with 6 elements". Closing at 4 or 5 is accepted, and the fields
        // left over keep their defaults.
        if (index < kRequiredFields) {
          reader_.fail(fmt::format("invalid length {}, expected {} with {} elements", index, kRecordName,
                                   kConfigFields.size()));
        }
        return;
      }
      if (index > 0) refuse_trailing_comma(']');
      read_field(index);
    }
    // Exactly six values end here. Past this line a comma has been read after the sixth.
    if (!reader_.next_or_close()) return;
    if (source_ == Source::FileText) {
      refuse_trailing_comma(']');
      reader_.fail_at(reader_.mark(), "trailing characters");
    }
    // The surplus is counted to the end so that the error can tell the full length: with eight
    // values the count starts at 6, two are skipped, and the text says "invalid length 8".
    std::size_t count = kConfigFields.size();
    do {
      reader_.skip_value();
      ++count;
    } while (reader_.next_or_close());
    reader_.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
  }

  // Call it just after a comma was taken: a closer at that point means that no value follows the
  // comma.
  void refuse_trailing_comma(char closer) {
    const std::size_t at = reader_.mark();
    if (at < text_.size() && text_[at] == closer) reader_.fail_at(at, "trailing comma");
  }

  // Serves both forms of the record and expects the reader to stand right before the value.
  void read_field(std::size_t index) {
    switch (index) {
      case 0: config_.data_dir = reader_.read_string(); break;
      case 1: config_.quota_bytes = reader_.read_u64(); break;
      case 2:
        config_.bootstrap_addrs.clear();
        reader_.read_list("a list of strings", [this] {
          refuse_trailing_comma(']');
          config_.bootstrap_addrs.push_back(reader_.read_string());
        });
        break;
      case 3: config_.listen_port = read_port(); break;
      case 4: config_.privacy_mode = reader_.read_string(); break;
      case 5:
        if (reader_.kind() == JsonReader::Kind::Null) {
          // The null must be consumed, or the reader would meet it where it expects a comma or a
          // closer.
          reader_.skip_value();
          config_.tor_socks_port.reset();
        } else {
          config_.tor_socks_port = read_port();
        }
        break;
      default: break;
    }
  }

  std::uint16_t read_port() {
    // Taken before the number is read, so that the fault points to its first digit and not past
    // its end.
    const std::size_t start = reader_.mark();
    const std::uint64_t value = reader_.read_u64();
    // Keeps the cast below from wrapping: 65535 passes, while 70000 is refused where the cast
    // would make it 4464.
    if (value > 65535) reader_.fail_at(start, "number out of range, expected at most 65535");
    return static_cast<std::uint16_t>(value);
  }

  std::string_view text_;
  JsonReader reader_;
  Source source_;
  PersistedConfig config_;
};

// The reader's faults all end with the place; an argument's errors go without it.
std::string without_place(std::string text) {
  const std::size_t place = text.rfind(" at line ");
  if (place != std::string::npos) text.erase(place);
  return text;
}

}  // namespace

Result<PersistedConfig, std::string> persisted_config_from_json(std::string_view text) {
  // Only a `JsonFault` becomes a failed result; any other exception, such as a failed allocation,
  // passes on to the caller.
  try {
    return ConfigReader(text, Source::FileText).read();
  } catch (const JsonFault& fault) {
    return fail(std::string(fault.what()));
  }
}

Result<PersistedConfig, std::string> persisted_config_from_value(std::string_view compact_json) {
  try {
    return ConfigReader(compact_json, Source::Argument).read();
  } catch (const JsonFault& fault) {
    return fail(without_place(fault.what()));
  }
}

}  // namespace quibex::desktop
