/*
 * Builds a GTK menu and an indicator around one Parts record, then keeps the session line current
 * with a loop that re-arms itself. A round starts in refresh, gets its text in a scheduler job,
 * returns to the UI thread through postToUI and ends in show, which sets the timer for the next
 * round. Signal handlers, timer and posted calls share one raw Parts pointer, so that record must
 * outlive them.
 */
#include "desktop/shell/tray_indicator.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/shell/test_hooks.hpp"
#include "desktop/src/main_window.hpp"
#include "desktop/src/tray.hpp"
#include "desktop/src/window_actions.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace kv::desktop {

struct TrayIndicator::Parts {
  AppState* app = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* sessions = nullptr;
  std::string last;  // the last status text shown
};

namespace {

using Parts = TrayIndicator::Parts;

void openChosen(GtkMenuItem*, Parts* p) { show_main_window(*p->app); }
void quitChosen(GtkMenuItem*, Parts* p) { request_quit(*p->app); }

// Whether a tray host (a StatusNotifierWatcher) shows the icon; without one the indicator falls
// back, and closing "main" must not hide it. Test builds trace each state.
void setHosted(AppState& app, bool hosted) {
  set_tray_hosted(app, hosted);
  test_trace(Json{{"trayHost", hosted}});
}

void hostChanged(AppIndicator*, gboolean connected, Parts* p) { setHosted(*p->app, connected); }

void refresh(Parts* p);

gboolean nextRefresh(gpointer data) {
  refresh(static_cast<Parts*>(data));
  // One-shot, since show arms a new timer in each round; a source that stayed would add rounds on
  // top of those.
  return G_SOURCE_REMOVE;
}

// UI thread: a changed text goes to the item and the title; then the next refresh is due.
void show(Parts* p, const std::string& status) {
  // `last` starts empty rather than with the menu's initial text, so the first non-empty status is
  // written in any case.
  if (status != p->last) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(p->sessions), status.c_str());
    app_indicator_set_title(p->indicator, tray_title(status).c_str());
    p->last = status;
  }
  // Armed even when the text is unchanged, or the loop would end here. The period counts from this
  // point, so rounds never overlap: with 10 s and a fetch of 3 s they start about 13 s apart.
  g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kTrayRefreshPeriod).count()), nextRefresh, p);
}

void refresh(Parts* p) {
  // The job captures only the runtime handle, which keeps widgets out of the work done off the UI
  // thread.
  auto rt = p->app->runtime;
  Shell& shell = p->app->shell;
  p->app->scheduler.runJob<std::string>([rt] { return refresh_tray_sessions(*rt); },
                                        [p, &shell](JobOutcome<std::string> o) {
                                          // A job without a value still yields a text, so a failed
                                          // fetch is shown and the next round follows.
                                          std::string status = o.value ? *o.value : kTrayUnavailableText;
                                          (void)shell.postToUI([p, status] { show(p, status); });
                                        });
}

GtkWidget* item(GtkWidget* menu, const char* text) {
  GtkWidget* w = gtk_menu_item_new_with_label(text);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  return w;
}

}  // namespace

TrayIndicator::~TrayIndicator() = default;  // lives as long as the program

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::build(AppState& app, const std::string& iconFolder) {
  // Checked once here because refresh dereferences the runtime without a test.
  if (!app.runtime) return Error::plain("the tray needs the runtime record");
  auto p = std::make_unique<Parts>();
  p->app = &app;
  p->menu = gtk_menu_new();
  GtkWidget* open = item(p->menu, kTrayOpenText);
  p->sessions = item(p->menu, kTraySessionsInitialText);
  gtk_widget_set_sensitive(p->sessions, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(p->menu), gtk_separator_menu_item_new());
  GtkWidget* quit = item(p->menu, kTrayQuitText);
  g_signal_connect(open, "activate", G_CALLBACK(openChosen), p.get());
  g_signal_connect(quit, "activate", G_CALLBACK(quitChosen), p.get());
  gtk_widget_show_all(p->menu);

  p->indicator = app_indicator_new_with_path(kTrayId, kTrayId, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             iconFolder.c_str());
  if (!p->indicator) return Error::plain("the tray icon cannot be made");
  app_indicator_set_title(p->indicator, kTrayInitialTitle);
  app_indicator_set_menu(p->indicator, GTK_MENU(p->menu));
  app_indicator_set_secondary_activate_target(p->indicator, open);
  app_indicator_set_status(p->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(p->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(hostChanged), p.get());
  gboolean connected = FALSE;
  // The signal tells only of later changes, so the present state is read by hand after connecting.
  g_object_get(p->indicator, "connected", &connected, nullptr);
  setHosted(app, connected);

  std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
  // Moving the pointer leaves Parts at its address, so the handlers connected above stay valid.
  tray->parts_ = std::move(p);
  refresh(tray->parts_.get());
  return tray;
}

}  // namespace kv::desktop
