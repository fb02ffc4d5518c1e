#include "engine/engine_api/mime_type_of.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quibex::engine {
namespace {

struct MimeCase {
  std::string path;
  std::string mime;
};

TEST(MimeTypeOf, ChoosesByTheLowerCasedTextAfterTheLastDotOfTheName) {
  const MimeCase cases[] = {
      {"/music/song.mp3", "audio/mpeg"},
      {"CLIP.MKV", "video/x-matroska"},
      {"notes.Md", "text/markdown"},
      {"page.HTM", "text/html"},
      {"page.html", "text/html"},
      {"photo.JPEG", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"drawing.svg", "image/svg+xml"},
      {"voice.m4a", "audio/x-m4a"},
      {"script.js", "application/javascript"},
      // Only the last extension counts.
      {"archive.tar.gz", "application/octet-stream"},
      {"movie.mp4.part", "application/octet-stream"},
      // No extension: no dot, only a leading one, or a dot in a folder's name alone.
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"/srv/site.d/README", "application/octet-stream"},
      // A trailing dot leaves an empty extension.
      {"name.", "application/octet-stream"},
      // The Kelvin sign lower-cases to an ASCII "k".
      {"clip.m\u212Av", "video/x-matroska"},
      // Other non-ASCII letters never reach the table.
      {"clip.m\u212Av\u00e9", "application/octet-stream"},
      // Not valid text.
      {"clip.m\xffv", "application/octet-stream"},
      {"clip.mp3\xc3", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_of(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace quibex::engine
