// Where files dropped on a window are taken in. The shell calls this once per new window, with
// its widgets, on the UI thread; the transfers side decides what a drop on which window does.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kv::desktop {

struct AppState;

void attach_file_drop(AppState& app, const std::string& label, GtkWindow* window, WebKitWebView* view);

}  // namespace kv::desktop
