/*
 * Turns the target of a page request into a real file inside the downloads folder, or a reason for
 * refusing it, and picks a content type from the file's extension. The text is checked first, then
 * links are resolved, and only the resolved path is compared with the folder.
 */
#include "apps/desktop/host/asset_path.hpp"

#include "common/percent_decode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>
#include <utility>

namespace quibex::desktop::host {

namespace {

// Compares whole path components, so "/d/downloads2" is not inside "/d/downloads". The folder
// itself does not count as inside either.
bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // the trailing separator of a folder path
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

Result<std::filesystem::path, AssetRefusal> resolve_asset_path(std::string_view target,
                                                               const std::filesystem::path& downloads) {
  if (const auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
  if (!target.starts_with('/')) return fail(AssetRefusal::Malformed);
  // The query is cut before decoding, so an encoded question mark stays part of the file name.
  // "/%2Fhome%2Fa.mp4?v=1" becomes "/home/a.mp4".
  const auto decoded = percent_decode(target.substr(1));
  // A zero byte would end the path early in the system calls, which would then open another name
  // than the one checked.
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return fail(AssetRefusal::Malformed);
  const std::filesystem::path requested(*decoded);
  if (!requested.is_absolute()) return fail(AssetRefusal::Malformed);
  if (std::any_of(requested.begin(), requested.end(), [](const auto& part) { return part == ".."; })) {
    return fail(AssetRefusal::Forbidden);
  }
  std::error_code error;
  const auto root = std::filesystem::canonical(downloads, error);
  if (error) return fail(AssetRefusal::Forbidden);
  // Resolves symbolic links, so a link in the downloads folder that points elsewhere fails the
  // next check. It also needs the file to exist.
  const auto file = std::filesystem::canonical(requested, error);
  if (error) return fail(AssetRefusal::NotFound);
  if (!inside(file, root)) return fail(AssetRefusal::Forbidden);
  if (!std::filesystem::is_regular_file(file, error)) return fail(AssetRefusal::NotFound);
  return file;
}

std::string_view asset_content_type(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".wav", "audio/wav"},        {".mp3", "audio/mpeg"},      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},        {".flac", "audio/flac"},     {".m4a", "audio/mp4"},
      {".opus", "audio/ogg"},       {".mp4", "video/mp4"},       {".m4v", "video/mp4"},
      {".webm", "video/webm"},      {".ogv", "video/ogg"},       {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},  {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},       {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  }};
  std::string extension = file.extension().string();
  // Lowercases the extension, so "CLIP.MP4" matches ".mp4". The unsigned parameter keeps bytes
  // above 127 from reaching tolower as negative values, which is undefined.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace quibex::desktop::host
