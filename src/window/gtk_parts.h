#pragma once
// The pieces of the GTK shell, each on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "window/gobject.h"
#include "window/shell.h"

namespace window::gtk {

// The icon at the sizes a desktop shows: a window manager gets every size in one property, so
// the full 1024 x 1024 picture is left out.
util::Result<std::vector<GRef<GdkPixbuf>>> IconSizes(std::span<const unsigned char> png);

// Shows a folder chooser attached to `parent` (may be null) and returns at once; `done` runs
// once, on the main thread, with the chosen folder, "" when the user cancels or the chooser
// goes away unanswered, or the error.
void ShowFolderChooser(GtkWindow* parent, const FolderChoice& choice,
                       std::function<void(util::Result<std::string>)> done);

// A modal information dialog over `parent`; returns once it is dismissed.
void RunInfoDialog(GtkWindow* parent, const std::string& title, const std::string& message);

// Keeps the view on the page's own origin: navigation anywhere else is refused, and a link the
// user follows to a web address goes to `openOutside` instead.
void GuardNavigation(WebKitWebView* view, std::function<void(const std::string& url)> openOutside);

// Lets a press on the page's drag region (the style sheet's --ovelio-drag) that moves a few
// pixels move the view's window, as a title bar would. Before the view loads its page.
void EnableDragRegion(WebKitWebView* view);

}  // namespace window::gtk
