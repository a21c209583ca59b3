// The windowless rules of the window shell: window actions and their replies, window material,
// the rounded outline, the tray's status text and what the app scheme serves.
#include "desktop/src/app_assembly.hpp"
#include "desktop/src/app_events.hpp"
#include "desktop/src/app_pages.hpp"
#include "desktop/src/tray.hpp"
#include "desktop/src/window_actions.hpp"
#include "desktop/src/window_outline.hpp"
#include "desktop/src/windows_material.hpp"
#include "desktop/tests/support/fake_shell.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

using namespace kv::desktop;
using kv::Json;

namespace {

// Drives the shell's window rules against a fake shell that records each operation and event as a
// JSON line. A Harness wires that shell to an assembled AppState; tests call an action or deliver
// a window event, then compare the recorded lines, whose order matters. Taking the lines also
// clears them, so each check sees what happened since the previous one. The outline, tray text and
// asset tests call plain functions and need no harness.
WindowDefinition windowLabelled(std::string label) {
  WindowDefinition w;
  w.label = std::move(label);
  return w;
}

// The shell's callback captures this and writes to lines under mu. Both are declared before the
// shell, so they are built before it and destroyed after it.
struct Harness {
  std::mutex mu;
  std::vector<Json> lines;
  FakeShell shell{[this](const Json& v) {
    std::lock_guard lock(mu);
    lines.push_back(v);
  }};
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};

  // A tray host shows the icon unless a case says otherwise.
  Harness() {
    assemble_app(app);
    // Set directly rather than through set_tray_hosted, which would send the page an event about
    // the change.
    app.trayHosted = true;
  }

  std::vector<Json> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Empties the whole record, not just the matching lines: anything without the key is dropped and
  // cannot be checked afterwards.
  Json only(const char* key) {
    std::vector<Json> out;
    for (auto& l : take())
      if (l.contains(key)) out.push_back(l);
    return Json(out);
  }
};

// Folds success and failure into one string, so a table can compare either with a plain literal.
std::string text(const kv::Result<Json>& r) { return r ? kv::encodeJSON(*r).value_or("?") : "error: " + r.error().text(); }

}  // namespace

TEST(WindowAction, RepliesTheStateTheActionLeaves) {
  Harness h;
  // The rows share one harness and depend on each other: the second undoes the maximize of the
  // first, and the kState row reports the fullscreen left by the row before it. Reordering them
  // changes the expected replies.
  struct Case {
    WindowAction action;
    const char* reply;
    const char* op;  // the shell operation it asks for, "" for none
  } cases[] = {
      {WindowAction::kToggleMaximize, R"({"maximized":true,"fullscreen":false})", "maximize"},
      {WindowAction::kToggleMaximize, R"({"maximized":false,"fullscreen":false})", "unmaximize"},
      {WindowAction::kToggleFullscreen, R"({"maximized":false,"fullscreen":true})", "set_fullscreen"},
      {WindowAction::kState, R"({"maximized":false,"fullscreen":true})", ""},
      {WindowAction::kToggleFullscreen, R"({"maximized":false,"fullscreen":false})", "unset_fullscreen"},
      {WindowAction::kMinimize, R"({"maximized":false,"fullscreen":false})", "minimize"},
      {WindowAction::kDrag, R"({"maximized":false,"fullscreen":false})", "start_drag"},
      {WindowAction::kClose, R"({"maximized":false,"fullscreen":false})", "hide"},  // "main" only hides to the tray
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(window_action(h.app, kMainWindow, c.action)), c.reply) << c.op;
    Json ops = h.only("shell");
    if (*c.op) EXPECT_EQ(ops, Json::array({{{"shell", c.op}, {"window", "main"}}})) << c.op;
    else EXPECT_TRUE(ops.empty()) << ops.dump();
  }
  EXPECT_EQ(text(window_action(h.app, "terminal-local-x", WindowAction::kState)), "error: window not found");
  // Closing "main" in the last row hid the window and did not end the program.
  EXPECT_FALSE(h.shell.exitCode());
}

TEST(WindowAction, QuitEndsOnlyFromMainAndCloseDestroysOnlyOtherWindows) {
  Harness h;
  // createWindow returns an error on failure, so false means the window exists. The lines recorded
  // so far are then dropped to keep them out of the comparisons below.
  ASSERT_FALSE(h.shell.createWindow(windowLabelled("terminal-local-1")));
  h.take();
  // From a terminal window, quit is a question to the page of "main", which is brought forward.
  ASSERT_TRUE(window_action(h.app, "terminal-local-1", WindowAction::kQuit));
  EXPECT_FALSE(h.shell.exitCode());
  // The window is restored, shown and focused before the event goes out, so the user can see the
  // page that asks. With a tray host the payload is null.
  Json expected = Json::array({{{"shell", "unminimize"}, {"window", "main"}},
                               {{"shell", "show"}, {"window", "main"}},
                               {{"shell", "focus"}, {"window", "main"}},
                               {{"event", "window-quit-requested"}, {"target", "main"}, {"payload", nullptr}}});
  EXPECT_EQ(Json(h.take()), expected);
  ASSERT_TRUE(window_action(h.app, "terminal-local-1", WindowAction::kClose));
  EXPECT_EQ(Json(h.take()), Json::array({{{"shell", "close"}, {"window", "terminal-local-1"}}}));
  ASSERT_TRUE(window_action(h.app, kMainWindow, WindowAction::kQuit));
  EXPECT_EQ(h.shell.exitCode(), 0);
}

TEST(WindowAction, MainHidesOnlyWithATrayHostAndUnansweredQuestionsGoAhead) {
  Harness h;
  Json hide = Json::array({{{"shell", "hide"}, {"window", "main"}}});
  ASSERT_TRUE(window_action(h.app, kMainWindow, WindowAction::kClose));
  EXPECT_EQ(Json(h.take()), hide);
  // A page that takes no question (its web process ended): the system's close is carried out as
  // the page's "close" would be, and a quit request ends the program with 0.
  h.shell.setPagesAnswer(false);
  on_window_event(h.app, kMainWindow, WindowEvent::kCloseRequested);
  // The question is still sent first; the hide follows because no page took it. That puts the
  // event in front of the operation already held in this array.
  hide.insert(hide.begin(), Json{{"event", "window-close-requested"}, {"target", "main"}, {"payload", nullptr}});
  EXPECT_EQ(Json(h.take()), hide);
  EXPECT_FALSE(h.shell.exitCode());
  request_quit(h.app);
  EXPECT_EQ(h.only("event"), Json::array({{{"event", "window-quit-requested"}, {"target", "main"}, {"payload", nullptr}}}));
  EXPECT_EQ(h.shell.exitCode(), 0);
}

// Without a tray host nothing would bring a hidden "main" back: the page's close and the system's
// close of "main" both bring it forward with the quit question, which tells the page there is no
// tray; unanswered, it ends the program.
TEST(WindowAction, WithoutATrayHostClosingMainAsksTheQuitQuestion) {
  const Json question = Json::array({{{"shell", "unminimize"}, {"window", "main"}},
                                     {{"shell", "show"}, {"window", "main"}},
                                     {{"shell", "focus"}, {"window", "main"}},
                                     {{"event", "window-quit-requested"}, {"target", "main"}, {"payload", {{"trayHost", false}}}}});
  // Two flags give four runs. Each one builds a new harness, because recorded lines and an exit
  // code would otherwise carry over into the next.
  for (bool pagesAnswer : {true, false}) {
    for (bool systemClose : {false, true}) {
      Harness h;
      h.app.trayHosted = false;
      h.shell.setPagesAnswer(pagesAnswer);
      if (systemClose) on_window_event(h.app, kMainWindow, WindowEvent::kCloseRequested);
      else EXPECT_EQ(text(window_action(h.app, kMainWindow, WindowAction::kClose)), R"({"maximized":false,"fullscreen":false})");
      Json expected = question;
      // An unanswered question adds the exit as the last line, after the window has been brought
      // forward and asked.
      if (!pagesAnswer) expected.push_back({{"shell", "exit"}, {"window", nullptr}, {"code", 0}});
      EXPECT_EQ(Json(h.take()), expected) << systemClose;
    }
  }
}

// A tray host that comes or goes is told to the page of "main" once per change, so that its ×
// says what a close does.
TEST(WindowAction, ATrayHostThatComesOrGoesIsToldToMainOncePerChange) {
  Harness h;
  h.take();
  // The harness starts hosted, so the first true changes nothing. The first false and the later
  // true each send one event, and their repeats send none: five calls, two events.
  for (bool hosted : {true, false, false, true, true}) set_tray_hosted(h.app, hosted);
  EXPECT_TRUE(h.app.trayHosted);
  EXPECT_EQ(h.only("event"), Json::array({{{"event", "tray-host-changed"}, {"target", "main"}, {"payload", {{"trayHost", false}}}},
                                          {{"event", "tray-host-changed"}, {"target", "main"}, {"payload", {{"trayHost", true}}}}}));
}

TEST(WindowEvents, ResizeGoesToItsOwnLabelAndOnlyMainsCloseIsAsked) {
  Harness h;
  ASSERT_FALSE(h.shell.createWindow(windowLabelled("terminal-local-2")));
  // Maximizing the terminal window first makes its payload differ from that of "main", which shows
  // that the state is read from the window that was resized.
  ASSERT_FALSE(h.shell.windowOp("terminal-local-2", WindowOp::kMaximize));
  h.take();
  on_window_event(h.app, "terminal-local-2", WindowEvent::kResized);
  // This close request leaves no line at all: windows other than "main" are not asked.
  on_window_event(h.app, "terminal-local-2", WindowEvent::kCloseRequested);
  on_window_event(h.app, kMainWindow, WindowEvent::kCloseRequested);
  on_window_event(h.app, "gone", WindowEvent::kResized);  // no such window: nothing
  Json expected = Json::array({
      {{"event", "window-state-changed"}, {"target", "terminal-local-2"}, {"payload", {{"maximized", true}, {"fullscreen", false}}}},
      {{"event", "window-close-requested"}, {"target", "main"}, {"payload", nullptr}},
  });
  EXPECT_EQ(Json(h.take()), expected);
}

TEST(GuardedQuit, OnlyItsOwnIdAsksTheQuestion) {
  Harness h;
  guarded_quit_handler(h.app, "tray-quit");
  EXPECT_TRUE(h.only("event").empty());
  guarded_quit_handler(h.app, kGuardedQuitId);
  EXPECT_EQ(h.only("event"), Json::array({{{"event", "window-quit-requested"}, {"target", "main"}, {"payload", nullptr}}}));
  // The window has to be gone before the request; otherwise the request would bring it forward and
  // send the question.
  h.shell.dropWindow(kMainWindow);  // without "main" a quit request does nothing
  request_quit(h.app);
  EXPECT_TRUE(h.take().empty());
}

TEST(WindowMaterial, ChecksClampsAndOrdersTheReply) {
  Harness h;
  // Both values are out of range and get clamped: transparency 5 becomes 0.8 and blur 100 becomes
  // 24. The effect strength is then 24 * 0.2 * 0.2 / 24 = 0.04, compared with EXPECT_DOUBLE_EQ
  // because 0.2 has no exact binary form.
  auto r = material_request("main", 5, 100, Theme::kDark);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transparency, 0.8);
  EXPECT_EQ(r->blur, 24);
  EXPECT_DOUBLE_EQ(r->effectAlpha, 24 * 0.2 * 0.2 / 24);
  auto reply = apply_window_material(h.app, *r);
  ASSERT_TRUE(reply);
  // The reply's keys are expected in alphabetical order, so a key added to the reply needs its
  // place in this list too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blurMode", "effectAlpha", "material", "materialFallback", "native",
                                            "requestedBlur", "systemManaged", "theme", "transparency"}));
  EXPECT_EQ((*reply)["material"], "none");
  EXPECT_EQ((*reply)["materialFallback"], kMaterialFallbackText);
  EXPECT_EQ((*reply)["native"], false);
  EXPECT_EQ((*reply)["systemManaged"], false);
  EXPECT_EQ((*reply)["theme"], "dark");
  // A fallback keeps no outcome; a request without an effect keeps one and has no fallback.
  EXPECT_FALSE(h.app.materials->records.at("main").outcome);
  // Transparency 0 with blur 12 gives an effect strength of 0.0. That is a request without an
  // effect, not a failed one, hence no fallback text.
  auto none = apply_window_material(h.app, *material_request("main", 0, 12, Theme::kDark));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("materialFallback"));
  EXPECT_EQ((*none)["effectAlpha"], 0.0);
  EXPECT_EQ((*none)["theme"], "dark");
  EXPECT_TRUE(h.app.materials->records.at("main").outcome);

  // Values that are not finite are refused, not clamped. Infinity would otherwise pass as the
  // maximum blur, and NaN has no order that a clamp could use.
  struct Bad { double t, b; } bad[] = {{std::nan(""), 1}, {0.5, std::numeric_limits<double>::infinity()}};
  for (const auto& c : bad) EXPECT_EQ(material_request("main", c.t, c.b, Theme::kLight).error().text(), "Material values must be finite");
  auto clamped = material_request("main", -1, -3, Theme::kLight);
  EXPECT_EQ(clamped->transparency, 0);
  EXPECT_EQ(clamped->blur, 0);
  // material_request does not look the window up, so an unknown label first fails when the
  // material is applied.
  EXPECT_EQ(apply_window_material(h.app, *material_request("nowhere", 0.5, 12, Theme::kLight)).error().text(),
            "window not found");
}

TEST(WindowMaterial, TheCommandAnswersThroughTheUIThreadAndTheRecordGoesWithItsWindow) {
  Harness h;
  std::promise<kv::Result<Json>> done;
  // The callback captures the local promise by reference, so the test must not leave this scope
  // before the answer arrives. The value is set before the wake, so the loop finds the future
  // ready when it checks its condition again.
  set_window_material(h.app, "main", 0.5, 12, Theme::kLight, [&](kv::Result<Json> r) {
    done.set_value(std::move(r));
    h.shell.wake();
  });
  auto answer = done.get_future();
  // Polls with a zero wait. A blocking get() here would stop the very thread that has to run the
  // UI work behind the answer.
  h.shell.runUIUntil([&answer] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().text();
  // 12 * 0.5 * 0.5 / 24 is exactly 0.125 in binary, so plain equality is enough here.
  EXPECT_EQ((*r)["effectAlpha"], 0.125);
  EXPECT_EQ(h.app.materials->records.count("main"), 1u);
  on_window_event(h.app, kMainWindow, WindowEvent::kDestroyed);  // D2
  EXPECT_EQ(h.app.materials->records.count("main"), 0u);
}

TEST(WindowOutline, RadiusFollowsTheScale) {
  // The radius is 24 times the scale, such as 24 * 1.25 = 30, held between 12 and 192: scale 0.25
  // would give 6 and becomes 12, and scale 10 would give 240 and becomes 192. NaN gives 0, which
  // outlineRects treats as square corners.
  struct Case { double scale; int radius; } cases[] = {
      {1, 24}, {1.25, 30}, {1.5, 36}, {2, 48}, {0.25, 12}, {10, 192}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(cornerRadius(c.scale), c.radius) << c.scale;
}

TEST(WindowOutline, RectangleWhenMaximisedRoundedCornersOtherwise) {
  // A maximised window is one full rectangle even with a radius of 24, and so is a window with
  // radius 0. A width of 0 gives no rectangles.
  EXPECT_EQ(outlineRects({1280, 820, 24, true}), (std::vector<OutlineRect>{{0, 0, 1280, 820}}));
  EXPECT_EQ(outlineRects({1280, 820, 0, false}), (std::vector<OutlineRect>{{0, 0, 1280, 820}}));
  EXPECT_TRUE(outlineRects({0, 820, 24, false}).empty());
  auto rows = outlineRects({1280, 820, 24, false});
  // 24 one-line rows at the top, one tall middle row and 24 at the bottom make 49. The middle row
  // starts at y 24 and is 820 - 48 = 772 high.
  ASSERT_EQ(rows.size(), 49u);
  EXPECT_EQ(rows[24], (OutlineRect{0, 24, 1280, 820 - 48}));
  long covered = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    covered += static_cast<long>(rows[i].width) * rows[i].height;
    EXPECT_EQ(rows[i].x * 2 + rows[i].width, 1280) << i;             // symmetric left and right
    // Row i has to match its mirror row 48 - i in x and width; the middle row, index 24, is
    // compared with itself.
    EXPECT_EQ(rows[i], (OutlineRect{rows[rows.size() - 1 - i].x, rows[i].y, rows[rows.size() - 1 - i].width,
                                    rows[i].height})) << i;       // and top and bottom
  }
  EXPECT_GT(rows[0].x, 10);   // the first line lies well inside the corner
  EXPECT_EQ(rows[23].x, 0);   // the last corner line reaches the edge
  // Four quarter circles cut off about (4 - pi) r^2 of the rectangle.
  double cut = 1280.0 * 820 - covered;
  // The expected cut is about 0.858 * 576 = 494 pixels. The tolerance of 40 allows for corners
  // built from whole pixels.
  EXPECT_NEAR(cut, (4 - M_PI) * 24 * 24, 40);
  // A radius larger than the window is limited to half its smaller side.
  EXPECT_EQ(outlineRects({30, 10, 24, false}).size(), 11u);
}

// One session with a missing or non-string status makes the whole count unavailable instead of
// being skipped, so the tray does not show a number that is too low. An error of null counts as no
// error; any entry that is not an object spoils the reply.
TEST(TrayStatus, CountsOpenSessionsOrSaysUnavailable) {
  struct Case { const char* reply; const char* status; } cases[] = {
      {R"({"result":[]})", "SSH-сессии: 0"},
      {R"({"result":[{"status":"open"},{"status":"closed"},{"status":"open"}]})", "SSH-сессии: 2"},
      {R"({"result":[{"status":"open"},{"id":"s"}]})", "SSH-сессии: недоступно"},
      {R"({"result":[{"status":1}]})", "SSH-сессии: недоступно"},
      {R"({"result":[1]})", "SSH-сессии: недоступно"},
      {R"({"result":{}})", "SSH-сессии: недоступно"},
      {R"({"error":{"code":"X","message":"m"},"result":[]})", "SSH-сессии: недоступно"},
      {R"({"error":null,"result":[]})", "SSH-сессии: 0"},
      {R"([])", "SSH-сессии: недоступно"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_status_from_reply(*kv::parseJSON(c.reply)), c.status) << c.reply;
  EXPECT_EQ(tray_title("SSH-сессии: 0"), "Kestrelvane · SSH-сессии: 0");
}

TEST(AppScheme, KeysTypesAndOrigin) {
  // The query and fragment are cut off, a missing leading slash is added, and an empty path or "/"
  // leads to the index page.
  struct Key { const char* path; const char* key; } keys[] = {
      {"", "/index.html"}, {"/", "/index.html"}, {"index.html", "/index.html"},
      {"/index.html?terminalSession=local-1", "/index.html"}, {"/vendor/xterm.js#x", "/vendor/xterm.js"}};
  for (const auto& k : keys) EXPECT_EQ(app_asset_key(k.path), k.key) << k.path;
  // The extension is looked for in the last path segment: the dot in "/a.b/LICENSE" belongs to the
  // folder, so the file falls back to the generic type.
  struct Type { const char* key; const char* type; } types[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},     {"/harrowmerle.svg", "image/svg+xml"},
      {"/vendor/XTERM-LICENSE", "application/octet-stream"}, {"/a.b/LICENSE", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(app_content_type(t.key), t.type) << t.key;
  EXPECT_TRUE(is_app_uri("kestrelvane-app://app/index.html"));
  // Near misses: a host that merely begins with "app", a URI without the slash after the host,
  // another scheme, and the right prefix somewhere other than at the start.
  for (const char* uri : {"kestrelvane-app://apps/index.html", "kestrelvane-app://app", "kestrelvane://app/",
                          "https://app/", "file:///tmp/kestrelvane-app://app/"})
    EXPECT_FALSE(is_app_uri(uri)) << uri;
}

// The second argument stands for a test build. It adds the test script to the page and makes that
// script available, but does not widen the lookup to other names: "/app.js" stays unknown even
// then.
TEST(AppScheme, OwnPageServesItsScriptAndTheTestScriptOnlyInTestBuilds) {
  auto page = own_page_asset("/index.html", false);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->page);
  EXPECT_NE(page->bytes.find("<script src=\"own-page.js\">"), std::string::npos);
  EXPECT_EQ(page->bytes.find("own-test.js"), std::string::npos);
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos);  // the policy admits no inline script
  EXPECT_NE(own_page_asset("/index.html", true)->bytes.find("own-test.js"), std::string::npos);
  // The script is found but not marked as a page; the mark is what tells documents from the files
  // they load.
  EXPECT_FALSE(own_page_asset("/own-page.js", false)->page);
  EXPECT_FALSE(own_page_asset("/own-test.js", false));
  EXPECT_TRUE(own_page_asset("/own-test.js", true));
  EXPECT_FALSE(own_page_asset("/app.js", true));
}

TEST(AppScheme, TheEndedPageNoticeIsServedInEveryBuildUnderThePolicy) {
  // The constant has no leading slash, while asset keys start with one, so it is added here.
  auto page = ended_page_asset("/" + std::string(kEndedPageUri), false);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->page);  // served with the content security policy, like every app page
  EXPECT_NE(page->bytes.find("<script src=\"page-ended.js\">"), std::string::npos);
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos);
  EXPECT_EQ(page->bytes.find("own-test.js"), std::string::npos);
  EXPECT_NE(ended_page_asset("/page-ended.html", true)->bytes.find("own-test.js"), std::string::npos);
  EXPECT_FALSE(ended_page_asset("/page-ended.js", false)->page);
  // The index page is not answered by this lookup, so the ended page cannot take the place of the
  // application's own.
  EXPECT_FALSE(ended_page_asset("/index.html", true));
  EXPECT_FALSE(findAppAsset("/page-ended.html"));  // the embedded web UI has no page it would hide
}
