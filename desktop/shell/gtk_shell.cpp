/*
 * Hosts the app's pages in GTK windows with WebKit views and carries calls, replies, events and
 * channel messages between them and the program. Window records and widgets belong to the UI
 * thread; window states and open channels are kept apart under a mutex, so other threads can read
 * them. Work from other threads reaches the UI thread as idle steps on the main loop. A page's
 * call enters as a script message, goes through the dispatcher and returns as a posted reply.
 * Signals keep the records current until a window's destruction removes them.
 */
#include "desktop/shell/gtk_shell.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/core/dispatch.hpp"
#include "desktop/shell/app_scheme.hpp"
#include "desktop/shell/file_drop.hpp"
#include "desktop/shell/page_bridge.hpp"
#include "desktop/shell/page_question.hpp"
#include "desktop/shell/test_hooks.hpp"
#include "desktop/src/app_events.hpp"
#include "desktop/src/app_pages.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>

namespace kv::desktop {

// One window's record, owned by the shell's window map and used on the UI thread. Signal handlers
// hold a raw pointer to it, so windowGone disconnects them before the record is freed.
struct GtkShell::Win {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // As the last window-state event reported it; publish and applyOutline read it instead of asking
  // GDK.
  GdkWindowState gdkState = static_cast<GdkWindowState>(0);
  int width = 0, height = 0;  // the last size seen
  // The outline last applied; empty until the first one, so that one is not skipped as unchanged.
  std::optional<OutlineKey> outline;
  // The last button press on the view, for a drag the page asks for afterwards.
  bool pressed = false;
  guint pressButton = 0;
  // Root-window coordinates, as GTK's move and resize drags expect.
  gint pressX = 0, pressY = 0;
  guint32 pressTime = 0;
  // When the page's web process ended lately (monotonic µs), and whether the notice that it keeps
  // ending is shown instead of the page.
  std::deque<gint64> pageEnds;
  // Once set it stays set for the life of the window.
  bool endedNotice = false;
};

namespace {

// How long onUI lets another thread wait for the UI thread.
constexpr auto kUIAnswerLimit = std::chrono::seconds(10);
constexpr int kResizeBorder = 6;  // pixels at each edge that resize the undecorated window
// A page whose web process ends is reloaded, unless this many ends fall within the span: then the
// window shows the notice instead.
constexpr size_t kPageEndsLimit = 3;
constexpr gint64 kPageEndsSpanMicros = 60 * G_USEC_PER_SEC;

// Runs a posted step once; removing the source then makes GLib call dropPosted.
gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this whenever the source goes away, run or not, so the step's captures are released
// either way.
void dropPosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Can be called from any thread. The default priority is higher than GLib's usual idle priority,
// so posted steps do not wait behind redrawing, and steps of equal priority run in the order they
// were added.
void addIdle(std::function<void()> step, int priority = G_PRIORITY_DEFAULT) {
  g_idle_add_full(priority, runPosted, new std::function<void()>(std::move(step)), dropPosted);
}

// Accepts ASCII letters, digits and four punctuation marks: "window/resized" passes, while "a.b"
// and the empty name do not. Reading the bytes as unsigned char keeps those above 127 from turning
// negative.
bool isEventName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Which edge of the window a point lies on, if any.
std::optional<GdkWindowEdge> edgeAt(int x, int y, int width, int height) {
  // In a view 800 pixels wide, x from 0 to 5 is the left edge and x from 794 to 799 the right one.
  // Corners are tested before sides, since a point such as (3, 2) lies on both the top and the
  // left edge.
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// A reply the page waits for; touched on the UI thread only.
struct PendingReply {
  // Both references are taken in pageCall and dropped after the answer has been returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The text completes a log line after the window's label, as in "the page of window main crashed".
const char* endReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

}  // namespace

// The GTK and WebKit signal handlers of a window, with the window record as their data.
struct ShellSignals {
  // Returning TRUE keeps GTK from destroying the main window: the application is told of the
  // request and decides what follows.
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, GtkShell::Win* w) {
    if (w->label != kMainWindow) return FALSE;  // other windows close normally
    if (w->shell->app_) on_window_event(*w->shell->app_, w->label, WindowEvent::kCloseRequested);
    return TRUE;
  }

  // windowGone frees the record, so `w` must not be used after this call.
  static void destroy(GtkWidget*, GtkShell::Win* w) { w->shell->windowGone(*w); }

  static gboolean windowState(GtkWidget*, GdkEventWindowState* e, GtkShell::Win* w) {
    constexpr auto kShapeBits = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    // XOR leaves the bits that differ: going from normal to maximised gives MAXIMIZED, a change of
    // shape, while a change of focus alone is masked out and does not count as a resize.
    bool shapeChanged = (w->gdkState ^ e->new_window_state) & kShapeBits;
    // Stored before the calls below, because publish and applyOutline both read it.
    w->gdkState = e->new_window_state;
    w->shell->publish(*w);
    if (shapeChanged) resized(*w);
    return FALSE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure* e, GtkShell::Win* w) {
    if (e->width == w->width && e->height == w->height) return FALSE;  // a move
    w->width = e->width;
    w->height = e->height;
    resized(*w);
    return FALSE;
  }

  // The outline's radius depends on the scale factor, so a new scale is handled like a new size.
  static void scaleChanged(GObject*, GParamSpec*, GtkShell::Win* w) { resized(*w); }

  // The common end of size, shape and scale changes: the outline is brought up to date before the
  // application hears of it.
  static void resized(GtkShell::Win& w) {
    w.shell->applyOutline(w);
    if (w.shell->app_) on_window_event(*w.shell->app_, w.label, WindowEvent::kResized);
  }

  static gboolean focus(GtkWidget*, GdkEvent*, GtkShell::Win* w) {
    w->shell->publish(*w);
    return FALSE;
  }

  static void mapped(GtkWidget*, GtkShell::Win* w) { w->shell->publish(*w); }

  static gboolean buttonPress(GtkWidget*, GdkEventButton* e, GtkShell::Win* w) {
    // Double and triple clicks also send events of their own types; the plain presses among them
    // are already recorded.
    if (e->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded for any button, and before the resize checks, so that a later kStartDrag from the
    // page has a press to continue from.
    w->pressed = true;
    w->pressButton = e->button;
    w->pressX = static_cast<gint>(e->x_root);
    w->pressY = static_cast<gint>(e->y_root);
    w->pressTime = e->time;
    // A maximised or fullscreen window has no edges to drag, so there the press goes on to the
    // page.
    bool framed = w->gdkState & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    if (e->button != GDK_BUTTON_PRIMARY || framed || !gtk_window_get_resizable(w->window)) return FALSE;
    // The edge test uses coordinates relative to the view, unlike the root coordinates passed to
    // the drag.
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
    auto edge = edgeAt(static_cast<int>(e->x), static_cast<int>(e->y), width, height);
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(e->button), w->pressX, w->pressY, e->time);
    // Handled: the page does not see a press that resizes the window.
    return TRUE;
  }

  // Only the app's own pages are shown: every other navigation, in any frame, a new window and a
  // dropped file (a navigation to its file address) are refused.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                               GtkShell::Win*) {
    // A response is used only if it comes from the app's scheme and WebKit can display its type;
    // any other is ignored, not downloaded.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      if (uri && is_app_uri(uri) && webkit_response_policy_decision_is_mime_type_supported(r)) webkit_policy_decision_use(d);
      else webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* n = WEBKIT_NAVIGATION_POLICY_DECISION(d);
      WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(n);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      if (uri && is_app_uri(uri)) webkit_policy_decision_use(d);
      else webkit_policy_decision_ignore(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);  // new windows
    return TRUE;
  }

  // Returning no view means that a page's attempt to open a window creates nothing.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, GtkShell::Win*) { return nullptr; }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkShell::Win* w) {
    // At commit the new document replaces the old one; at earlier stages the old page is still
    // there and may use its channels.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    std::lock_guard lock(w->shell->mu_);
    w->shell->channels_[w->label].clear();  // the old page and its channels are gone
  }

  // A message that is not a string is passed on as empty text, which pageCall answers with an
  // error, so the page still gets a reply. TRUE tells WebKit that the reply is handled here and
  // may come later.
  static gboolean scriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                GtkShell::Win* w) {
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    w->shell->pageCall(*w, text ? text : "", reply, jsc_value_get_context(value));
    g_free(text);
    return TRUE;
  }

  static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, GtkShell::Win* w) {
    w->shell->pageEnded(*w, endReason(reason));
  }
};

// Prepares what all windows share: the web context with its storage folders and the app's scheme.
// The scheme is registered here, before any view exists, so the first page load already finds it.
GtkShell::GtkShell(bool ownPage) : ownPage_(ownPage) {
  // The see-through window's composited frames are drawn by the CPU (WebKit's Skia CPU raster),
  // the web processes inheriting this before the first starts: each frame stays whole (no ghosts),
  // without the GPU buffers that cost the page process 60-70 MiB more under a compositing manager.
  // A value the user set is kept.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  std::string data = std::string(g_get_user_data_dir()) + "/kestrelvane-webview";
  std::string cache = std::string(g_get_user_cache_dir()) + "/kestrelvane-webview";
  // The web view keeps its storage outside the app's data folder, which is the runtime's.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  // One app, no browsing: no page cache and the smallest memory caches.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context_, ownPage_);
}

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
}

// Reads the window map without a lock, so it belongs on the UI thread; null for an unknown label.
GtkShell::Win* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::nativeWindow(const std::string& label) {
  Win* w = find(label);
  return w ? w->window : nullptr;
}

// Copies what GTK knows of the window into the locked table. windowState and windowLabels answer
// from that table alone, so they need no widget and work on other threads. The lock is taken only
// after the GTK calls.
void GtkShell::publish(Win& w) {
  WindowState s;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
  s.minimized = w.gdkState & GDK_WINDOW_STATE_ICONIFIED;
  s.maximized = w.gdkState & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = w.gdkState & GDK_WINDOW_STATE_FULLSCREEN;
  s.focused = gtk_window_is_active(w.window);
  std::lock_guard lock(mu_);
  states_[w.label] = s;
}

std::vector<std::string> GtkShell::windowLabels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, state] : states_) out.push_back(label);
  return out;
}

std::optional<WindowState> GtkShell::windowState(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Runs `f` on the UI thread and returns its result. Other threads wait for it, at most 10 seconds;
// a refused post or a missed limit comes back as an error.
Err GtkShell::onUI(const std::function<Err()>& f) {
  // Already on the UI thread: posting and waiting here would block the loop that has to run the
  // step.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  // Shared with the posted step, so the promise still exists if the step runs after the wait has
  // ended.
  auto done = std::make_shared<std::promise<Err>>();
  auto answer = done->get_future();
  if (auto err = postToUI([f, done] { done->set_value(f()); })) return err;
  if (answer.wait_for(kUIAnswerLimit) != std::future_status::ready)
    return Error::plain("the event loop did not answer");
  return answer.get();
}

// Success means only that the step is queued; it runs after this call, even when made from the UI
// thread.
Err GtkShell::postToUI(std::function<void()> step) {
  if (ended_) return Error::plain("the event loop has ended");
  addIdle(std::move(step));
  return std::nullopt;
}

// Most window-manager requests take effect later, and the window-state event then publishes the
// new state. An unknown label is an error.
Err GtkShell::windowOp(const std::string& label, WindowOp op) {
  return onUI([this, &label, op]() -> Err {
    Win* w = find(label);
    if (!w) return Error::plain("window not found");
    GtkWindow* win = w->window;
    switch (op) {
      case WindowOp::kMinimize: gtk_window_iconify(win); break;
      case WindowOp::kUnminimize: gtk_window_deiconify(win); break;
      case WindowOp::kMaximize: gtk_window_maximize(win); break;
      case WindowOp::kUnmaximize: gtk_window_unmaximize(win); break;
      case WindowOp::kSetFullscreen: gtk_window_fullscreen(win); break;
      case WindowOp::kUnsetFullscreen: gtk_window_unfullscreen(win); break;
      case WindowOp::kHide: gtk_widget_hide(GTK_WIDGET(win)); break;
      case WindowOp::kShow: gtk_widget_show(GTK_WIDGET(win)); break;
      case WindowOp::kFocus:
        // A second start's activation token lets the window take the focus from it.
        if (label == kMainWindow && !activationToken_.empty()) {
          gtk_window_set_startup_id(win, activationToken_.c_str());
          // A token serves one activation, so it is cleared after its first use.
          activationToken_.clear();
        }
        gtk_window_present(win);
        break;
      // Closing goes through the delete-event handler, so for the main window it is a request the
      // application may leave unfulfilled.
      case WindowOp::kClose: gtk_window_close(win); return std::nullopt;
      // Destroying runs windowGone, which frees `w`, so this case returns before the publish
      // below.
      case WindowOp::kDestroy: gtk_widget_destroy(GTK_WIDGET(win)); return std::nullopt;
      case WindowOp::kStartDrag:
        // Continues the last recorded press. Without one there is nothing to drag, and the call
        // still succeeds.
        if (w->pressed)
          gtk_window_begin_move_drag(win, static_cast<gint>(w->pressButton), w->pressX, w->pressY, w->pressTime);
        break;
    }
    // Showing and hiding change visibility at once and send no window-state event, so the state is
    // also published here.
    publish(*w);
    return std::nullopt;
  });
}

// Builds the window in a fixed order: visual, content manager, settings, view, signal handlers,
// registration, page load, show. The handlers must be connected before the load, so that the first
// navigation already passes decidePolicy and the page's first call is received.
Err GtkShell::createWindow(const WindowDefinition& def) {
  // The label is the key to the window's record, state and channels, so two windows cannot share
  // one.
  if (find(def.label)) return Error::plain("a window labelled " + def.label + " already exists");
  auto w = std::make_unique<Win>();
  w->shell = this;
  w->label = def.label;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = w->window;
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_decorated(win, def.decorated);
  gtk_window_set_resizable(win, def.resizable);
  // A default size needs both dimensions, whereas one minimum is enough below: a minimum of 400 by
  // 0 limits the width alone.
  if (def.width > 0 && def.height > 0) gtk_window_set_default_size(win, def.width, def.height);
  if (def.minWidth > 0 || def.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = def.minWidth;
    hints.min_height = def.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (def.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
  // A transparent window needs an RGBA visual, which exists only on a composited screen.
  bool seeThrough = def.transparent && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
  if (seeThrough) {
    // The visual has to be set before the window is realized, because its GDK window is created
    // with it.
    gtk_widget_set_visual(GTK_WIDGET(win), gdk_screen_get_rgba_visual(screen));
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }

  // This reference stays with the record and is dropped in windowGone.
  w->content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and only
  // in the top frame.
  WebKitUserScript* bridge = webkit_user_script_new(page_bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kBridgeHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_hooks_built());
  // The pages are documents of text and boxes: software rendering keeps the web process free of
  // GPU buffers (and works the same on every display). A see-through page cannot use it: that path
  // lays each changed part of the page over what the view held before, so its translucent pixels
  // pile up on earlier frames (a closed palette or dialog stays half-visible, the last view shows
  // under the next). Composited, every frame is made whole from the page's layers.
  webkit_settings_set_hardware_acceleration_policy(
      settings, seeThrough ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The web context and content manager can be given only at construction, hence g_object_new with
  // properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  if (seeThrough) {
    // Alpha 0: where the page paints nothing, the window behind shows through.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }

  // Stays valid when the unique_ptr moves into the map, because the record itself does not move.
  Win* raw = w.get();
  g_signal_connect(win, "delete-event", G_CALLBACK(ShellSignals::deleteEvent), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(ShellSignals::destroy), raw);
  g_signal_connect(win, "window-state-event", G_CALLBACK(ShellSignals::windowState), raw);
  g_signal_connect(win, "configure-event", G_CALLBACK(ShellSignals::configure), raw);
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(ShellSignals::scaleChanged), raw);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(ShellSignals::focus), raw);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(ShellSignals::focus), raw);
  g_signal_connect(win, "map", G_CALLBACK(ShellSignals::mapped), raw);
  g_signal_connect(win, "unmap", G_CALLBACK(ShellSignals::mapped), raw);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(ShellSignals::buttonPress), raw);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellSignals::decidePolicy), raw);
  g_signal_connect(w->view, "create", G_CALLBACK(ShellSignals::create), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellSignals::loadChanged), raw);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(ShellSignals::webProcessTerminated), raw);
  // The part after "::" limits the signal to this handler and must match the name registered
  // above.
  std::string handlerSignal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(w->content, handlerSignal.c_str(), G_CALLBACK(ShellSignals::scriptMessage), raw);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (app_) attach_file_drop(*app_, def.label, win, w->view);
  // Registered before the load starts, because events, channel messages and page calls look the
  // window up by its label.
  windows_[def.label] = std::move(w);
  publish(*raw);
  webkit_web_view_load_uri(raw->view, app_page_uri(def.url).c_str());
  if (def.visible) gtk_widget_show(GTK_WIDGET(win));
  return std::nullopt;
}

// Called for a window that exists but need not be shown yet.
Err GtkShell::prepareFrameless(const std::string& label) {
  Win* w = find(label);
  if (!w) return Error::plain("window not found");
  gtk_window_set_decorated(w->window, FALSE);
  // Realizing creates the GDK window without showing it; applyOutline returns without effect when
  // there is none.
  gtk_widget_realize(GTK_WIDGET(w->window));
  applyOutline(*w);
  return std::nullopt;
}

// Clips the window to its outline, a union of rectangles. It can be called after any change: it
// returns early when the window is unrealized, minimised, not laid out yet or already has this
// outline.
void GtkShell::applyOutline(Win& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk || (w.gdkState & GDK_WINDOW_STATE_ICONIFIED)) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  OutlineKey key;
  // GDK sizes are logical pixels: the device radius divided by the scale.
  key.width = gtk_widget_get_allocated_width(GTK_WIDGET(w.window));
  key.height = gtk_widget_get_allocated_height(GTK_WIDGET(w.window));
  // The size from the last configure event is preferred, since GTK's allocation can still be the
  // old one while that event is being handled.
  if (w.width > 0 && w.height > 0) key.width = w.width, key.height = w.height;
  // A device radius of 16 at scale 2, for example, becomes 8 logical pixels. A scale of 0 or less
  // is treated as 1.
  key.radius = cornerRadius(scale) / (scale > 0 ? scale : 1);
  // A window that fills the screen or the work area is keyed as rectangular.
  key.rectangular = w.gdkState & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  if (key.width <= 1 || key.height <= 1) return;  // not laid out yet
  if (w.outline && *w.outline == key) return;     // unchanged: the window is not touched
  cairo_region_t* region = cairo_region_create();
  for (const OutlineRect& r : outlineRects(key)) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  // Remembered only once applied, so the early returns above do not mark an outline as done.
  w.outline = key;
}

// Hands a message to the dispatcher script as named arguments. The values travel as variant
// strings and are not pasted into the script's source, so quotes or line breaks in the JSON need
// no escaping. A null `done` means that nobody waits for the script's result.
void GtkShell::dispatchToPage(Win& w, const char* kind, const std::string& name, const std::string& json,
                              GAsyncReadyCallback done, gpointer data) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(json.c_str()));
  webkit_web_view_call_async_javascript_function(w.view, kPageDispatcherCall, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, done, data);
}

// Checks the name and encodes the payload on the caller's thread, so those errors are returned
// directly. After that, success means queued: an event for a label without a window reaches nobody
// and is no error.
Err GtkShell::emit(const std::string& event, const std::optional<std::string>& target, const Json& payload) {
  if (!isEventName(event)) return Error::plain("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  auto text = encodeJSON(payload);
  if (!text) return Error::plain("the event payload cannot be written as JSON");
  test_trace(Json{{"event", event}, {"target", target ? Json(*target) : Json()}, {"payload", payload}});
  return postToUI([this, event, target, json = std::move(*text)] {
    // Runs on the UI thread, so windows are matched as they are when the step runs, not when emit
    // was called.
    for (auto& [label, w] : windows_)
      if (!target || *target == label) dispatchToPage(*w, "event", event, json);
  });
}

// Returns at once and reports through `outcome`, on the UI thread.
void GtkShell::askPage(const std::string& label, const std::string& event, const Json& payload,
                       std::chrono::milliseconds limit, std::function<void(bool taken)> outcome) {
  test_trace(Json{{"event", event}, {"target", label}, {"payload", payload}});
  // A payload that cannot be encoded becomes an empty string, which no valid JSON text is, and the
  // posted step takes that as "not taken".
  auto text = encodeJSON(payload);
  // After the loop has ended nobody is asked, and nothing is left to do either way.
  (void)postToUI([this, label, event, limit, json = text.value_or(""), outcome = std::move(outcome)]() mutable {
    Win* w = find(label);
    // Bad names, missing windows and bad payloads are answered here and not before posting, so
    // `outcome` does not run inside the caller's own call.
    if (!w || !isEventName(event) || json.empty()) return outcome(false);
    ask_page_within(limit, std::move(outcome), [this, w, &event, &json](GAsyncReadyCallback done, gpointer data) {
      dispatchToPage(*w, "event", event, json, done, data);
    });
  });
}

// The channel is checked twice: now, so the caller learns that the page is gone, and again in the
// posted step, because the page can be replaced in between.
Err GtkShell::sendChannel(const std::string& window, const std::string& channel, const Json& message) {
  {
    // The block releases the lock before the message is encoded and posted.
    std::lock_guard lock(mu_);
    auto it = channels_.find(window);
    if (it == channels_.end() || !it->second.count(channel))
      return Error::plain("the page of channel " + channel + " is gone");
  }
  auto text = encodeJSON(message);
  if (!text) return Error::plain("the channel message cannot be written as JSON");
  return postToUI([this, window, channel, json = std::move(*text)] {
    Win* w = find(window);
    if (!w) return;
    {
      std::lock_guard lock(mu_);
      // Dropped silently: the caller has already been told that the message was queued.
      if (!channels_[window].count(channel)) return;
    }
    dispatchToPage(*w, "channel", channel, json);
  });
}

// Handles one message from a page: closing a channel, a test note in builds with test hooks, or a
// command to invoke. The first two and malformed calls are answered at once; a command is answered
// through its reply slot, perhaps much later and from another thread.
void GtkShell::pageCall(Win& w, const std::string& message, WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // Wraps the value as {"ok": ..., "value": ...} and returns it as a string. If the value cannot
  // be encoded, a fixed failure text is sent instead, so that the page is not left waiting.
  auto answer = [reply, ctx](bool ok, const Json& value) {
    std::string text = encodeJSON(Json{{"ok", ok}, {"value", value}}).value_or(R"({"ok":false,"value":"unencodable reply"})");
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  // Calls are answered only for the main frame of an app page (the bridge is injected nowhere
  // else, and no other page is ever shown).
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_app_uri(uri)) return answer(false, Json("the command bridge serves only the app's own pages"));
  auto parsed = parseJSON(message);
  if (!parsed || !parsed->is_object()) return answer(false, Json("the command bridge received no call"));
  std::string kind = parsed->value("kind", std::string());
  if (kind == "channel-close") {
    std::lock_guard lock(mu_);
    // Later messages on this channel fail in sendChannel; closing an unknown id changes nothing
    // and still succeeds.
    channels_[w.label].erase(parsed->value("id", std::string()));
    return answer(true, Json());
  }
  if (kind == "test-note" && test_hooks_built()) {
    test_trace(Json{{"note", parsed->value("note", Json())}, {"window", w.label}});
    return answer(true, Json());
  }
  auto cmd = parsed->find("cmd");
  // A call needs kind "invoke", a string "cmd" and an application attached to the shell; missing
  // arguments are passed on as null.
  if (kind != "invoke" || cmd == parsed->end() || !cmd->is_string() || !app_)
    return answer(false, Json("the command bridge received no call"));

  CommandCall call;
  call.name = cmd->get<std::string>();
  call.args = parsed->value("args", Json());
  call.window = w.label;
  // Channels are registered before the command runs, because sendChannel refuses unknown ones and
  // a body may send at once. Only the direct values of the argument object are examined, so a
  // channel nested deeper is not registered.
  if (call.args.is_object()) {
    std::lock_guard lock(mu_);
    for (const auto& [key, v] : call.args.items())
      if (v.is_object() && v.contains("__kvChannel") && v["__kvChannel"].is_string())
        channels_[w.label].insert(v["__kvChannel"].get<std::string>());
  }
  test_trace(Json{{"call", call.name}, {"window", w.label}, {"args", call.args}});

  // The reply and its context are borrowed from the signal, which ends before an asynchronous
  // command answers; these references keep them until then.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto pending = std::make_shared<PendingReply>(PendingReply{reply, ctx});
  std::string name = call.name;
  // May run on a task thread, so it touches no WebKit object: the posted step returns the reply
  // and drops the references on the UI thread.
  call.reply = std::make_shared<ReplySlot>(call.name, [this, pending, answer, name](Reply r) {
    test_trace(Json{{"reply", name}, {"ok", r.ok}, {"value", r.value}});
    // After the loop has ended nobody waits: the reply is left unreturned.
    (void)postToUI([pending, answer, ok = r.ok, value = std::move(r.value)] {
      answer(ok, value);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    });
  });
  // Kept because `call` is moved away below, and the slot is still needed if no command has that
  // name.
  auto slot = call.reply;
  if (!invoke_handler(*app_, std::move(call))) slot->fail(Json(bridgeNotFound(name)));
}

// Chooses between reloading the page and showing the notice, after closing the ended page's
// channels.
void GtkShell::pageEnded(Win& w, const char* reason) {
  {
    std::lock_guard lock(mu_);
    channels_[w.label].clear();  // the page and its channels are gone
  }
  if (w.endedNotice) {
    // The notice itself ended: the window stays empty; a close or quit still goes ahead unasked.
    std::fprintf(stderr, "kestrelvane-desktop: the notice in window %s %s\n", w.label.c_str(), reason);
    return;
  }
  gint64 now = g_get_monotonic_time();
  while (!w.pageEnds.empty() && now - w.pageEnds.front() > kPageEndsSpanMicros) w.pageEnds.pop_front();
  // Ends at 0, 20 and 50 seconds all lie within the span, so the third brings the notice. With
  // ends at 0, 20 and 70 seconds the first has been dropped by then, two remain and the page is
  // reloaded.
  w.pageEnds.push_back(now);
  w.endedNotice = w.pageEnds.size() >= kPageEndsLimit;
  std::fprintf(stderr, "kestrelvane-desktop: the page of window %s %s; %s\n", w.label.c_str(), reason,
               w.endedNotice ? "it keeps ending, the window shows a notice instead" : "reloading it");
  // Loaded from the loop, not from inside the view's own signal.
  addIdle([this, label = w.label] {
    // Looked up again by label, because the window can be destroyed before this step runs.
    Win* win = find(label);
    if (!win) return;
    if (win->endedNotice) webkit_web_view_load_uri(win->view, app_page_uri(std::string(kEndedPageUri)).c_str());
    else webkit_web_view_reload(win->view);
  });
}

// Takes a destroyed window out of the shell. The order matters: handlers off first, then the
// shared tables, then the record, and the application is told last.
void GtkShell::windowGone(Win& w) {
  // Copied because the record that holds the label is freed before its last use here.
  std::string label = w.label;
  // Signals sent later in the teardown would otherwise reach handlers with a freed record.
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.content, &w);
  g_object_unref(w.content);
  {
    // The lock covers only the two tables and is released before the application is called, whose
    // handler may ask the shell for window states.
    std::lock_guard lock(mu_);
    states_.erase(label);
    channels_.erase(label);
  }
  windows_.erase(label);  // `w` is gone from here on
  // By now the label is free, so the application no longer finds this window in the shell's
  // tables.
  if (app_) on_window_event(*app_, label, WindowEvent::kDestroyed);
}

// GLib's message is passed on when there is one; otherwise the error names the URI.
Err GtkShell::openUri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  Error out = Error::plain(error ? error->message : "no application opens " + uri);
  if (error) g_error_free(error);
  return out;
}

// The code is stored before the step is queued, so it is in place when the loop ends. High
// priority puts the quit ahead of steps already waiting at default priority; without a quit
// callback the step does nothing.
void GtkShell::exit(int code) {
  exitCode_ = code;
  addIdle([this] {
    if (quit_) quit_();
  }, G_PRIORITY_HIGH);
}

}  // namespace kv::desktop
