/*
 * Runs native file choosers and turns the user's choice into a JSON reply. Opening and saving each
 * build a chooser from the page's options and pass it to a common step that shows it and records
 * it with its reply. The chooser's response signal, or a test's answer, then leads to one closing
 * step that hides the dialog, releases it and replies. The record of the dialog on screen is what
 * limits the page to one at a time.
 */
#include "apps/desktop/host/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace quibex::desktop::host {

// Owns one reference to the dialog, released by whoever clears the record or by the destructor.
struct FileDialogs::Shown {
  GtkFileChooserNative* dialog;
  bool multiple;
  ReplySink reply;
};

namespace {

// A missing option and one of the wrong type both count as empty, so bad input from the page falls
// back to defaults.
std::string text_option(const nlohmann::json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool flag_option(const nlohmann::json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

FileDialogs::FileDialogs(GtkWindow* parent) : parent_(parent) {}

FileDialogs::~FileDialogs() {
  // A dialog still open at this point is released without its reply being called.
  if (shown_) g_object_unref(shown_->dialog);
}

void FileDialogs::open(const nlohmann::json& options, ReplySink reply) {
  const bool directory = flag_option(options, "directory");
  const bool multiple = flag_option(options, "multiple");
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? (directory ? "Choose a folder" : "Open") : title.c_str(), parent_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  show(dialog, multiple, std::move(reply));
}

void FileDialogs::save(const nlohmann::json& options, ReplySink reply) {
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? "Save" : title.c_str(), parent_,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::filesystem::path proposed(text_option(options, "defaultPath"));
  // "/home/u/clip.mp4" sets the folder "/home/u" and the name "clip.mp4"; a bare "clip.mp4" sets
  // the name alone.
  if (proposed.has_parent_path() && proposed.is_absolute()) {
    gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
  }
  if (proposed.has_filename()) gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
  if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& entry : *filters) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_option(entry, "name").c_str());
      if (const auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
        for (const auto& extension : *extensions) {
          if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  show(dialog, false, std::move(reply));
}

void FileDialogs::show(GtkFileChooserNative* dialog, bool multiple, ReplySink reply) {
  if (shown_) {
    // This function owns the dialog it is given, so a refused one must be released here.
    g_object_unref(dialog);
    reply(CommandReply::failure("a dialog is already open"));
    return;
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(&FileDialogs::on_response), this);
  // Recorded before the dialog is shown, because the response handler ignores a dialog that is not
  // the recorded one.
  shown_ = std::make_unique<Shown>(Shown{dialog, multiple, std::move(reply)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void FileDialogs::on_response(GtkFileChooserNative* dialog, int response, void* self) {
  auto& dialogs = *static_cast<FileDialogs*>(self);
  if (!dialogs.shown_ || dialogs.shown_->dialog != dialog) return;
  // Cancelling, closing the window or any other response is answered with null.
  if (response != GTK_RESPONSE_ACCEPT) {
    dialogs.finish(nullptr);
    return;
  }
  nlohmann::json paths = nlohmann::json::array();
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = files; item != nullptr; item = item->next) {
    // The JSON array copies the name, so the string can be freed right after; the list and its
    // strings belong to the caller.
    paths.push_back(static_cast<const char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(files);
  if (dialogs.shown_->multiple) {
    dialogs.finish(std::move(paths));
  } else {
    dialogs.finish(paths.empty() ? nlohmann::json(nullptr) : paths.front());
  }
}

void FileDialogs::finish(nlohmann::json result) {
  // The record is cleared before the reply runs, so the reply may open another dialog at once.
  auto shown = std::move(shown_);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(shown->dialog));
  g_object_unref(shown->dialog);
  shown->reply(CommandReply::value(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// Ends in the same closing step as a real choice, so the page's reply takes the usual route. The
// returned value only tells the test whether its answer was accepted.
CommandReply FileDialogs::answer_for_tests(const nlohmann::json& answer) {
  if (!shown_) return CommandReply::failure("no dialog is open");
  if (flag_option(answer, "cancel")) {
    finish(nullptr);
    return CommandReply::value("null");
  }
  const auto paths = answer.find("paths");
  if (paths == answer.end() || !paths->is_array() || paths->empty()) return CommandReply::failure("no paths given");
  // Mirrors the real response: the whole list for a multiple choice, otherwise its first entry.
  finish(shown_->multiple ? *paths : paths->front());
  return CommandReply::value("null");
}

}  // namespace quibex::desktop::host
