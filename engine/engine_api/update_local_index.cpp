#include "engine/engine_api/update_local_index.hpp"

#include "common/log.hpp"
#include "engine/atomic_file.hpp"
#include "engine/engine_api/api_logger.hpp"
#include "engine/engine_api/remove_entries_for_file.hpp"
#include "engine/engine_api/tokenize.hpp"
#include "engine/log_targets.hpp"
#include "engine/read_whole_file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quibex::engine {
namespace {

constexpr std::size_t kMaxEntriesPerWord = 50;
constexpr std::string_view kWordFilePrefix = "kw_";
constexpr std::string_view kWordFileSuffix = ".json";
// Both the final name and the atomic writer's temporary name must fit in one file-name
// component, so the longest word leaves room for the prefix, the suffix and the temporary part.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxIndexWordBytes =
    kMaxFileNameBytes - kWordFilePrefix.size() - kWordFileSuffix.size() - kTemporaryNameExtraBytes;

std::filesystem::path word_file(const std::filesystem::path& index_folder, const std::string& word) {
  std::string name;
  name.reserve(kWordFilePrefix.size() + word.size() + kWordFileSuffix.size());
  name.append(kWordFilePrefix).append(word).append(kWordFileSuffix);
  return index_folder / name;
}

// The entries listed in the word's file, or an empty list when the file cannot be seen or
// holds no valid list; a failure to read a file that is there is returned.
EngineResult<std::vector<SearchEntry>> listed_entries(const std::filesystem::path& path, const std::string& word) {
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (status_error || !std::filesystem::exists(status)) return std::vector<SearchEntry>{};
  auto bytes = read_whole_file(path);
  if (!bytes) return engine_error(bytes.error().message());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto entries = deserialize_search_entries(text);
  if (!entries) {
    // The reader's error may quote bytes of the file.
    api_log::logger()->warn("[engine] invalid JSON in local index '{}': {}", word, log::escape(entries.error()));
    return std::vector<SearchEntry>{};
  }
  return std::move(entries).value();
}

}  // namespace

EngineResult<void> update_local_index(const std::filesystem::path& index_folder, const SearchEntry& entry,
                                      std::size_t word_limit) {
  std::error_code created;
  std::filesystem::create_directories(index_folder, created);
  if (created) return engine_error(created.message());

  auto words = tokenize(entry.title);
  if (words.size() > word_limit) words.resize(word_limit);
  for (const auto& word : words) {
    if (word.size() > kMaxIndexWordBytes) continue;
    const auto path = word_file(index_folder, word);
    auto entries = listed_entries(path, word);
    if (!entries) return fail(std::move(entries).error());

    remove_entries_for_file(*entries, entry);
    entries->insert(entries->begin(), entry);
    if (entries->size() > kMaxEntriesPerWord) entries->resize(kMaxEntriesPerWord);

    const auto text = serialize_search_entries(*entries, JsonForm::Indented);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (const auto written = write_file_atomically(path, bytes)) return engine_error(written.message());
  }
  return {};
}

}  // namespace quibex::engine
