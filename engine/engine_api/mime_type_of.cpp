/*
 * Looks up a MIME type by the lower-cased text after the last dot of the file name, and falls back
 * to a generic binary type. The file itself is never opened.
 */
#include "engine/engine_api/mime_type_of.hpp"

#include "common/unicode_lower.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quibex::engine {
namespace {

constexpr std::string_view kUnknown = "application/octet-stream";

// Extensions stand here in lower case and without the dot, because the lookup compares them with
// lower-cased text. The size, 28, has to change together with the rows.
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

}  // namespace

std::string mime_type_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The last dot decides: "a.tar.gz" is looked up as "gz", which is not listed, while "Song.MP3"
  // becomes "mp3" and gives "audio/mpeg".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kUnknown);
  // Every extension in the table is ASCII, so ill-formed bytes (U+FFFD) and any letter that
  // stays outside ASCII make no match, while the Kelvin sign does as a "k".
  const auto extension = full_lower_case(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return std::string(kUnknown);
}

}  // namespace quibex::engine
