/*
 * Shares, searches, downloads, prepares previews and reads manifests through the engine. Each
 * command has two halves: a `prepare_` function that reads the arguments and packs them into a
 * body, and a function that this body calls later. The second half takes the engine lock, makes
 * one engine call through `held->call` and turns the outcome into a reply; some also send log
 * lines or progress events on the way.
 */
#include "apps/desktop/commands/engine_commands.hpp"
#include "apps/desktop/commands/file_id_argument.hpp"
#include "apps/desktop/commands/page_records.hpp"
#include "engine/records/json_form.hpp"
#include "engine/records/manifest.hpp"
#include "engine/records/search_entry.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace quibex::desktop {

namespace {

// Owned copies of the arguments, since the page's JSON may be gone by the time the body runs.
struct ShareArguments {
  std::string file_path;
  std::string title;
  // No progress events without it.
  std::optional<std::string> upload_id;
};

void send_progress(CommandHost& host, const ShareArguments& share, std::string_view phase, std::uint8_t progress) {
  // The share itself runs the same without an id; the page just gets no progress for it.
  if (!share.upload_id) return;
  (void)host.send_event("upload:progress", serialize_upload_progress(*share.upload_id, phase, progress));
}

// The milestones are fixed points around the one engine operation, which reports no progress
// of its own: 0 before the work is queued, 10 before the lock is asked for, 30 once it is held,
// 80 when the operation returned (success or not), 100 after a success.
CommandReply share_file(const CommandContext& context, const ShareArguments& share) {
  // Both steps go out back to back from the body, so the page already shows 10 while the command
  // may still be waiting for the lock.
  send_progress(context.host, share, "chunking", 0);
  send_progress(context.host, share, "chunking", 10);
  // Kept in an optional so that `reset` can release the lock before the function ends. It is empty
  // when the lock is poisoned, and then 10 is the last progress the page sees.
  std::optional<SharedEngine::Held> held = context.engine.take();
  if (!held) return engine_lock_poisoned();
  send_progress(context.host, share, "chunking", 30);
  auto shared = held->call("share_file", [&](const engine::EngineHandle& engine) {
    return engine.share_file(share.file_path, share.title);
  });
  // Sent before the outcome is looked at, so a failed share stops at 80 and the page learns of the
  // failure from the reply alone.
  send_progress(context.host, share, "publishing", 80);
  // The engine is not needed past this point. Releasing it here lets other commands in while the
  // last event, the log line and the reply are built.
  held.reset();
  if (!shared) return CommandReply::failure(shared.error().message());
  send_progress(context.host, share, "indexing", 100);
  send_log_line(context.host, fmt::format("shared: title='{}' file_id={}", share.title, *shared));
  return CommandReply::value(json_string(*shared));
}

CommandReply search(const CommandContext& context, const std::string& query) {
  // The lambda bounds the lock: `held` is destroyed when it returns, so logging and serializing
  // happen with the engine free. A poisoned lock comes back as an engine error, so the one check
  // below covers both kinds of failure.
  auto found = [&]() -> engine::EngineResult<std::vector<engine::SearchEntry>> {
    auto held = context.engine.take();
    if (!held) return engine::engine_error(std::string(kEngineLockPoisoned));
    return held->call("search", [&](const engine::EngineHandle& engine) { return engine.search(query); });
  }();
  if (!found) return CommandReply::failure(found.error().message());
  // Three hits for cat are logged as "search 'cat' -> 3 results". Finding nothing is a success
  // too, logged with 0.
  send_log_line(context.host, fmt::format("search '{}' -> {} results", query, found->size()));
  return CommandReply::value(engine::serialize_search_entries(*found, engine::JsonForm::Compact));
}

CommandReply download(const CommandContext& context, const std::string& file_id, const std::string& destination) {
  // The lock is bounded as in `search`, and is held for the whole download, so other engine
  // commands wait until it ends.
  auto downloaded = [&]() -> engine::EngineResult<void> {
    auto held = context.engine.take();
    if (!held) return engine::engine_error(std::string(kEngineLockPoisoned));
    return held->call("download_to_path",
                      [&](const engine::EngineHandle& engine) { return engine.download_to_path(file_id, destination); });
  }();
  if (!downloaded) return CommandReply::failure(downloaded.error().message());
  send_log_line(context.host, fmt::format("downloaded: file_id={} -> {}", file_id, destination));
  // A successful reply must be JSON text, and this operation has no value to give, hence null.
  return CommandReply::value(std::string(kJsonNull));
}

CommandReply prepare_preview(const CommandContext& context, const std::string& file_id) {
  // Sent before the lock is asked for, so the log shows the request even while another command
  // holds the engine. If the preview fails, no second line follows; the error is only in the
  // reply.
  send_log_line(context.host, "preparing preview for " + file_id);
  auto path = [&]() -> engine::EngineResult<std::string> {
    auto held = context.engine.take();
    if (!held) return engine::engine_error(std::string(kEngineLockPoisoned));
    return held->call("prepare_preview",
                      [&](const engine::EngineHandle& engine) { return engine.prepare_preview(file_id); });
  }();
  if (!path) return CommandReply::failure(path.error().message());
  send_log_line(context.host, "preview ready: " + *path);
  return CommandReply::value(json_string(*path));
}

CommandReply manifest(const CommandContext& context, const std::string& file_id) {
  // Here the lock stays held until the function returns, so it also covers the serializing of the
  // manifest.
  auto held = context.engine.take();
  if (!held) return engine_lock_poisoned();
  auto found = held->call("get_manifest", [&](const engine::EngineHandle& engine) { return engine.get_manifest(file_id); });
  if (!found) return CommandReply::failure(found.error().message());
  return CommandReply::value(engine::serialize_manifest(*found, engine::JsonForm::Compact));
}

}  // namespace

// The arguments are read in turn and the first refusal wins: with both `filePath` and `title`
// missing, only `filePath` is reported.
PreparedCommand prepare_engine_share_file(const CommandContext& context, const CommandArguments& arguments) {
  auto file_path = arguments.text("filePath");
  if (!file_path) return fail(std::move(file_path).error());
  auto title = arguments.text("title");
  if (!title) return fail(std::move(title).error());
  // Two layers: the outer result tells whether the argument was acceptable, the inner optional
  // whether an id was given at all.
  auto upload_id = arguments.optional_text("uploadId");
  if (!upload_id) return fail(std::move(upload_id).error());
  ShareArguments share{std::move(file_path).value(), std::move(title).value(), std::move(upload_id).value()};
  // The body gets its own copy of the context, but `host` in that copy is still a reference, so
  // the host must outlive the body.
  return CommandBody([context, share = std::move(share)] { return share_file(context, share); });
}

PreparedCommand prepare_engine_search(const CommandContext& context, const CommandArguments& arguments) {
  // An empty query is accepted here; only an absent key or a value that is no string is refused.
  auto query = arguments.text("query");
  if (!query) return fail(std::move(query).error());
  return CommandBody([context, query = std::move(query).value()] { return search(context, query); });
}

PreparedCommand prepare_engine_download_to_path(const CommandContext& context, const CommandArguments& arguments) {
  // The id is checked first, so a malformed id is reported even when `destPath` is missing as
  // well.
  auto file_id = file_id_argument(arguments);
  if (!file_id) return fail(std::move(file_id).error());
  auto destination = arguments.text("destPath");
  if (!destination) return fail(std::move(destination).error());
  return CommandBody([context, file_id = std::move(file_id).value(), destination = std::move(destination).value()] {
    return download(context, file_id, destination);
  });
}

PreparedCommand prepare_engine_prepare_preview(const CommandContext& context, const CommandArguments& arguments) {
  // A bad id is refused while the command is being prepared, so it neither takes a pool thread nor
  // waits for the lock.
  auto file_id = file_id_argument(arguments);
  if (!file_id) return fail(std::move(file_id).error());
  return CommandBody([context, file_id = std::move(file_id).value()] { return prepare_preview(context, file_id); });
}

PreparedCommand prepare_engine_manifest_get(const CommandContext& context, const CommandArguments& arguments) {
  auto file_id = file_id_argument(arguments);
  if (!file_id) return fail(std::move(file_id).error());
  return CommandBody([context, file_id = std::move(file_id).value()] { return manifest(context, file_id); });
}

}  // namespace quibex::desktop
