/*
 * Reads, writes and deletes the settings file for three commands. Each prepare function does what
 * can be done before the command runs, which for saving means parsing the `cfg` argument, and
 * returns a body that does the file work later. Each body first resolves the path through
 * `config_path`, and a failure there or in a later step becomes a failure reply. Reset also reads
 * the file before deleting it, because the storage folder to clear is named only inside it.
 */
#include "apps/desktop/commands/settings_commands.hpp"

#include "apps/desktop/commands/config_path.hpp"
#include "apps/desktop/commands/persisted_config.hpp"
#include "common/utf8.hpp"
#include "engine/atomic_file.hpp"
#include "engine/read_whole_file.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

namespace quibex::desktop {

namespace fs = std::filesystem;

namespace {

// Reset removes just these subfolders of `data_dir`; the folder itself and whatever else lies in
// it stay.
constexpr std::array<std::string_view, 4> kStorageFolders{"chunks", "manifests", "index", "downloads"};

// The file's text, or the reason it could not be read as text.
Result<std::string, std::string> read_config_text(const fs::path& path) {
  auto bytes = engine::read_whole_file(path);
  if (!bytes) return fail(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool config_file_exists(const fs::path& path) {
  // The error_code overload reports a failed lookup without throwing, so the answer rests on the
  // returned status alone.
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

CommandReply load_config(CommandHost& host) {
  auto path = config_path(host);
  if (!path) return CommandReply::failure(std::move(path).error());
  // No file yet is an ordinary state and answers null, while a file that exists but cannot be read
  // or parsed is a failure.
  if (!config_file_exists(*path)) return CommandReply::value(std::string(kJsonNull));
  auto text = read_config_text(*path);
  if (!text) return CommandReply::failure(std::move(text).error());
  auto config = persisted_config_from_json(*text);
  if (!config) return CommandReply::failure(std::move(config).error());
  return CommandReply::value(serialize_persisted_config(*config));
}

CommandReply save_config(CommandHost& host, const PersistedConfig& config) {
  auto path = config_path(host);
  if (!path) return CommandReply::failure(std::move(path).error());
  const std::string text = pretty_persisted_config(config);
  // A view into `text`, which must stay alive until the write is done. The span covers the
  // string's size, so no terminating zero reaches the file.
  const auto bytes = std::as_bytes(std::span(text));
  if (auto error = engine::write_file_atomically(
          *path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
    return CommandReply::failure(error.message());
  }
  send_log_line(host, "config saved: " + path->string());
  return CommandReply::value(std::string(kJsonNull));
}

// The folders go only below an absolute storage folder: an empty or relative one would name
// folders below whatever the process's working directory happens to be.
std::optional<std::string> refusal_to_clear(const std::string& data_dir) {
  if (data_dir.empty()) return "refusing to clear storage: data_dir is empty";
  if (!fs::path(data_dir).is_absolute()) return "refusing to clear storage: data_dir is not an absolute path";
  return std::nullopt;
}

CommandReply reset_config(CommandHost& host) {
  auto path = config_path(host);
  if (!path) return CommandReply::failure(std::move(path).error());
  // A file that cannot be read as settings names no storage folder: only the file goes.
  if (auto text = read_config_text(*path)) {
    if (auto config = persisted_config_from_json(*text)) {
      // A refusal ends the reset before anything is removed, so the settings file stays as well.
      if (auto refusal = refusal_to_clear(config->data_dir)) return CommandReply::failure(std::move(*refusal));
      for (const auto folder : kStorageFolders) {
        std::error_code ignored;
        // With the error_code overload a missing folder or a failed removal does not throw, and
        // the loop goes on to the next folder.
        fs::remove_all(fs::path(config->data_dir) / folder, ignored);
      }
      send_log_line(host, "cleared storage: " + fs::path(config->data_dir).string());
    }
  }
  if (!config_file_exists(*path)) return CommandReply::value(std::string(kJsonNull));
  std::error_code error;
  fs::remove(*path, error);
  if (error) return CommandReply::failure(error.message());
  send_log_line(host, "config deleted");
  return CommandReply::value(std::string(kJsonNull));
}

}  // namespace

PreparedCommand prepare_config_load(const CommandContext& context, const CommandArguments&) {
  return CommandBody([&host = context.host] { return load_config(host); });
}

PreparedCommand prepare_config_save(const CommandContext& context, const CommandArguments& arguments) {
  // Parsed while preparing, so a malformed `cfg` is refused before a body exists and the file on
  // disk is not touched.
  auto config = arguments.config("cfg");
  if (!config) return fail(std::move(config).error());
  // The body owns its config but holds the host by reference, so the host must outlive it.
  return CommandBody([&host = context.host, config = std::move(config).value()] { return save_config(host, config); });
}

PreparedCommand prepare_config_reset(const CommandContext& context, const CommandArguments&) {
  return CommandBody([&host = context.host] { return reset_config(host); });
}

}  // namespace quibex::desktop
