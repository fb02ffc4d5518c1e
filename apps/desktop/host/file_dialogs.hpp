#pragma once
// The page's open and save dialogs: the desktop's own file chooser, shown without blocking the
// window's thread; one at a time.

#include "apps/desktop/commands/command_host.hpp"

#include <nlohmann/json.hpp>

#include <memory>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace quibex::desktop::host {

class FileDialogs {
 public:
  explicit FileDialogs(GtkWindow* parent);
  ~FileDialogs();
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;

  // Options `directory`, `multiple`, `title`. Answers a path, a list of paths when `multiple`
  // is true, or null when the user cancels.
  void open(const nlohmann::json& options, ReplySink reply);
  // Options `title`, `defaultPath`, `filters` ({name, extensions}). Answers a path or null.
  void save(const nlohmann::json& options, ReplySink reply);

  // Tests only: answers the dialog on screen as its user would, with {"paths": [...]} or
  // {"cancel": true}.
  CommandReply answer_for_tests(const nlohmann::json& answer);

 private:
  struct Shown;
  void show(GtkFileChooserNative* dialog, bool multiple, ReplySink reply);
  void finish(nlohmann::json result);
  static void on_response(GtkFileChooserNative* dialog, int response, void* self);

  GtkWindow* parent_;
  std::unique_ptr<Shown> shown_;
};

}  // namespace quibex::desktop::host
