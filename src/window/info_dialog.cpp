/*
 * Shows a modal dialog whose headline and window title are both `title`, with `message` below.
 * gtk_dialog_run blocks in a nested loop until the user dismisses it.
 */
#include "window/gtk_parts.h"

namespace window::gtk {

void RunInfoDialog(GtkWindow* parent, const std::string& title, const std::string& message) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace window::gtk
