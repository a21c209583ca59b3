// GtkShell::openDialog: the toolkit's native file chooser (the desktop portal's where one runs),
// local files only.
#include "desktop/shell/gtk_shell.hpp"

#include <memory>

namespace kv::desktop {
namespace {

using Answer = std::function<void(DialogAnswer)>;

// Runs once the user has answered, and takes over the heap-allocated callback that openDialog
// attached. Any response other than accept leaves the answer nullopt.
void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  DialogAnswer out;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    bool local = true;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      char* path = g_file_get_path(G_FILE(f->data));
      if (!path) local = false;  // a choice without a local path counts as none
      else paths.emplace_back(path);
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    // One choice without a local path voids the whole answer: of three files with one such, none
    // is returned.
    if (local && !paths.empty()) out = std::move(paths);
  }
  // A native dialog is not owned by the toolkit, so the reference from its creation is dropped
  // here. The paths are copied by now, and the callback runs after the dialog is gone.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  (*answer)(std::move(out));
}

}  // namespace

// Returns as soon as the dialog is shown; the outcome comes through `responded`. An unknown window
// label gives a null parent, and the dialog then belongs to no window.
void GtkShell::openDialog(const DialogRequest& request, std::function<void(DialogAnswer)> answer) {
  bool save = request.kind == DialogRequest::Kind::kSaveFile;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), nativeWindow(request.window),
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogRequest::Kind::kOpenFiles);
  if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, request.suggestedName.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(responded), new Answer(std::move(answer)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace kv::desktop
