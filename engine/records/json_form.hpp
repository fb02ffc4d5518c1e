#pragma once
// The two layouts in which engine records are written.

namespace quibex::engine {

enum class JsonForm {
  // No white space outside strings: record values, gossip messages, HTTP bodies.
  Compact,
  // One member or element per line, two spaces per level: files of the storage folder.
  Indented,
};

}  // namespace quibex::engine
