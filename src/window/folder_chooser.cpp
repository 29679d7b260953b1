#include <memory>

#include "window/gtk_parts.h"

namespace window::gtk {

namespace {

// One chooser's answer, given once: from its response, or as a cancel when it goes unanswered.
struct Pending {
  std::function<void(util::Result<std::string>)> done;
  bool answered = false;

  void answer(util::Result<std::string> result) {
    if (answered) return;
    answered = true;
    done(std::move(result));
  }
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (path) {
      pending->answer(std::string(path.get()));
    } else {
      pending->answer(util::Fail(util::Error::New("the chosen folder is not on this computer")));
    }
  } else {
    pending->answer(std::string());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onDestroy(GtkWidget*, gpointer data) { static_cast<Pending*>(data)->answer(std::string()); }

void dropPending(gpointer data) { std::unique_ptr<Pending>(static_cast<Pending*>(data)); }

}  // namespace

void ShowFolderChooser(GtkWindow* parent, const FolderChoice& choice,
                       std::function<void(util::Result<std::string>)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(choice.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // A start folder that is gone leaves the chooser where GTK starts it.
  if (!choice.startFolder.empty()) (void)gtk_file_chooser_set_current_folder(chooser, choice.startFolder.c_str());

  // The dialog owns its answer; it outlives both handlers, since the dialog's data goes last.
  auto* pending = std::make_unique<Pending>(Pending{.done = std::move(done)}).release();
  g_object_set_data_full(G_OBJECT(dialog), "ovelio-pending", pending, dropPending);
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroy), pending);
  gtk_widget_show(dialog);
}

}  // namespace window::gtk
