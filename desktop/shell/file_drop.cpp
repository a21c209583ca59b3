// The drop destination of every window's view: a drag from outside the program that carries
// text/uri-list is taken here, before WebKit sees it, so that a page never navigates to a dropped
// file nor reads one; its file:// URIs become local paths in drop order (other URIs are skipped)
// and go to the window-event handler, which queues them for "main" and ignores other windows.
// Drags that start inside the program, and drags without a URI list, stay WebKit's.
#include "desktop/shell/file_drop.hpp"

#include "desktop/src/app_events.hpp"

#include <string>
#include <vector>

namespace kv::desktop {
namespace {

struct DropTarget {
  AppState* app;
  std::string label;
};

GdkAtom uriList() { return gdk_atom_intern_static_string("text/uri-list"); }

// An outside drag offering a URI list.
bool ours(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriList()) return true;
  return false;
}

gboolean onMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!ours(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;  // handled: WebKit's own handler does not run
}

void onLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (ours(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean onDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!ours(context)) return FALSE;
  gtk_drag_get_data(widget, context, uriList(), time);
  return TRUE;
}

void onData(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
            gpointer user) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  for (gchar** u = uris; u && *u; ++u) {
    if (g_ascii_strncasecmp(*u, "file://", 7) != 0) continue;
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
  auto* target = static_cast<DropTarget*>(user);
  on_file_drop(*target->app, target->label, paths);
}

void freeTarget(gpointer data, GClosure*) { delete static_cast<DropTarget*>(data); }

}  // namespace

void attach_file_drop(AppState& app, const std::string& label, GtkWindow*, WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(onMotion), nullptr);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(onLeave), nullptr);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(onDrop), nullptr);
  g_signal_connect_data(widget, "drag-data-received", G_CALLBACK(onData), new DropTarget{&app, label}, freeTarget,
                        GConnectFlags(0));
}

}  // namespace kv::desktop
