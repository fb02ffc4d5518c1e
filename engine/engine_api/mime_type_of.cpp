#include "engine/engine_api/mime_type_of.hpp"

#include "common/utf8.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quibex::engine {
namespace {

constexpr std::string_view kUnknown = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
    {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},          {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},         {"aac", "audio/aac"},          {"m4a", "audio/x-m4a"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},        {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},   {"mov", "video/quicktime"},    {"txt", "text/plain"},
    {"md", "text/markdown"},      {"html", "text/html"},         {"htm", "text/html"},
    {"css", "text/css"},          {"csv", "text/csv"},           {"json", "application/json"},
    {"xml", "application/xml"},   {"js", "application/javascript"}, {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"png", "image/png"},
    {"gif", "image/gif"},         {"webp", "image/webp"},        {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
}};

constexpr char32_t kKelvinSign = 0x212A;

// The extension lower-cased as full Unicode lower-casing would, for the only results that can
// match the table: every extension there is ASCII, and the one non-ASCII character whose
// lower case is ASCII is the Kelvin sign ("k"). Anything else non-ASCII makes no match.
std::optional<std::string> lower_case_ascii(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto sequence = decode_utf8_at(text, pos);
    if (!sequence) return std::nullopt;
    pos += sequence->length;
    const char32_t c = sequence->code_point;
    if (c == kKelvinSign) {
      lowered.push_back('k');
    } else if (c < 0x80) {
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return lowered;
}

}  // namespace

std::string mime_type_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kUnknown);
  const auto extension = lower_case_ascii(std::string_view(name).substr(dot + 1));
  if (!extension) return std::string(kUnknown);
  for (const auto& [known, type] : kTypes) {
    if (*extension == known) return std::string(type);
  }
  return std::string(kUnknown);
}

}  // namespace quibex::engine
