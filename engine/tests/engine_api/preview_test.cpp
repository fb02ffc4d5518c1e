// Preview copies: their names and extensions, and a copy made once and reused afterwards.
#include "engine/engine_api/engine_handle.hpp"

#include "common/log_capture.hpp"
#include "engine/engine_api/preview_name.hpp"
#include "engine/hash/blake3.hpp"
#include "engine/log_targets.hpp"
#include "engine/read_whole_file.hpp"
#include "engine/tests/engine_api/engines_and_nodes.hpp"
#include "engine/tests/node/log_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibex::engine::test {
namespace {

// Repeats whole strings, so a character of several bytes is never split and `count` stays a number
// of characters.
std::string times(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST(PreviewName, TitlesBecomeNamesAFileSystemTakes) {
  struct Case {
    std::string title;
    std::string name;
  };
  const std::string three_bytes = "\xE2\x82\xAC";  // EURO SIGN
  // Forbidden and control characters each become an underscore, a tab among them, while runs of
  // spaces shrink to one, outer spaces go and an empty result becomes "file". An invalid byte
  // turns into U+FFFD. The literals are split after hexadecimal escapes because an escape would
  // otherwise swallow following letters such as "de".
  const std::vector<Case> cases{
      {"My: Song / Live?", "My_ Song _ Live_"},
      {"a\"b*c<d>e\\f|g", "a_b_c_d_e_f_g"},
      {"", "file"},
      {"   ", "file"},
      {"two\twords", "two_words"},
      {"two    words", "two words"},
      {"  padded  ", "padded"},
      {"no\xC2\xA0" "break\xE3\x80\x80space", "no break space"},
      {"line\nbreak\x7F" "del\xC2\x85" "next", "line_break_del_next"},
      {times("a", 200), times("a", 120)},
      {times(three_bytes, 50), times(three_bytes, 50)},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
  };
  // The longest name here is 120 characters of at most three bytes, so a limit of 1000 bytes
  // leaves only the character rules at work.
  for (const auto& c : cases) EXPECT_EQ(preview_name(c.title, 1000), c.name) << c.title;

  // 120 characters of three bytes are 360 bytes: cut further, between characters, to fit.
  EXPECT_EQ(preview_name(times(three_bytes, 130), 176), times(three_bytes, 58));
  // With room to spare the character limit decides: 130 become 120. In the line above the byte
  // limit does: 176 bytes hold 58 characters, or 174 bytes, and the two left over are not filled
  // with part of a character.
  EXPECT_EQ(preview_name(times(three_bytes, 130), 1000), times(three_bytes, 120));
}

TEST(PreviewName, ExtensionsFollowTheExactType) {
  // The match is exact. Neither a type in capitals nor the unofficial "image/jpg" is mapped to a
  // known extension; both fall back to "bin", as the empty type does.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"audio/mpeg", "mp3"},       {"audio/x-wav", "wav"},        {"video/mp4", "mp4"},
      {"video/x-matroska", "mkv"}, {"text/javascript", "js"},     {"image/svg+xml", "svg"},
      {"AUDIO/MPEG", "bin"},       {"image/jpg", "bin"},          {"application/octet-stream", "bin"},
      {"", "bin"},
  };
  for (const auto& [mime, extension] : cases) EXPECT_EQ(preview_extension(mime), extension) << mime;
}

class PreviewTest : public EnginesAndNodesTest {};

TEST_F(PreviewTest, AFileIsDownloadedOnceUnderItsPreviewNameAndReusedAsItIs) {
  auto seed = start("seed");
  auto sharer = started_engine("sharer", {&seed});
  auto viewer = started_engine("viewer", {&seed});
  // More than one chunk of 262144 bytes, with 37856 left for a second, so the preview has to be
  // put together from parts.
  const std::vector<std::uint8_t> content(300'000, 42);
  write_file(root_ / "clip.mp4", content);
  const std::string euro = "\xE2\x82\xAC";
  auto shared = sharer.share_file((root_ / "clip.mp4").string(), times(euro, 130));
  ASSERT_TRUE(shared) << shared.error().chain();

  // The viewer gets nothing but the identifier. Title, type and content have to come from the
  // network while the sharer is still running.
  auto preview = viewer.prepare_preview(*shared);
  ASSERT_TRUE(preview) << preview.error().chain();
  // 255 bytes less "-", the identifier, ".mp4" and ".download" leave 177 bytes: 59 characters.
  const auto expected = data_dir("viewer") / "downloads" / (times(euro, 59) + "-" + *shared + ".mp4");
  EXPECT_EQ(*preview, expected.string());
  auto bytes = read_whole_file(expected);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, content);

  // The copy is taken as it stands: no download, even when it was altered.
  write_file(expected, {1, 2, 3});
  log::ScopedCapture capture;
  // The capture begins after the first download, so any download line in it belongs to this second
  // call.
  auto again = viewer.prepare_preview(*shared);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, expected.string());
  EXPECT_TRUE(lines_with(capture, log_target::kEngineApi, "[download]").empty());
}

TEST_F(PreviewTest, IdentifiersThatAreNotDigestsAreRefusedBeforeAnyLookup) {
  auto viewer = started_engine("viewer");
  // The first has the full 64 characters but contains a path, the second is one character short,
  // and the third is a short path with a separator.
  const std::vector<std::string> refused{"../" + std::string(61, 'a'), std::string(63, 'a'), "a/b"};
  for (const auto& id : refused) {
    auto preview = viewer.prepare_preview(id);
    ASSERT_FALSE(preview) << id;
    EXPECT_TRUE(preview.error().message().starts_with("invalid file_id")) << preview.error().message();
  }
  // The folder has to exist and be empty: a refused identifier may not leave even a partial file.
  EXPECT_TRUE(fs::is_empty(data_dir("viewer") / "downloads"));
  EngineHandle unstarted([](const char*) -> std::optional<std::string> { return std::nullopt; });
  // The identifier is well formed here, so the missing start is the only thing left to complain
  // about.
  EXPECT_EQ(unstarted.prepare_preview(std::string(64, 'a')).error().message(), "engine not started");
}

}  // namespace
}  // namespace quibex::engine::test
