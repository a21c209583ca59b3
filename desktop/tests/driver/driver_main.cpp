// kestrelvane-desktop-driver [OPTION… --] [ARG…]: the desktop program's core without a display,
// for tests. It runs the windowless set-up with ARGs as the program's command line, delivers
// Ready, then reads one JSON line per call from standard input, on its UI thread and in order:
//   {"id":…,"window":"<label>","cmd":"<name>","args":{…}}
// and prints one compact JSON object per line: {"id":…,"ok":<value>} or {"id":…,"error":<value>}
// for each reply, {"event":…,"target":…,"payload":…} for events, {"channel":…,"message":…} for
// page-channel messages and {"shell":"<operation>","window":…,…} for each shell operation. A line
// {"windowEvent":{"window":"<label>","kind":"destroyed"}} destroys that window as the system would.
// At the end of input it waits for the outstanding replies, runs the Exit run event and exits 0.
// A line {"secondStart":[<argv>]} runs the single-instance callback with that command line
// (program path first), as a second start of the program would; it answers {"secondStart":"handled"}.
// A line {"dialog":{"open":[<paths>]}} or {"dialog":{"save":"<path>"|null}} answers the next file
// dialog (a dialog with no answer queued is cancelled); it prints {"dialog":"queued"}. A line
// {"windowEvent":{"window":"<label>","kind":"drop","paths":[…]}} drops those files on that window.
// With --hold-window-setup a window's frameless set-up waits (running the other calls meanwhile)
// until a line {"release":"window-setup"} or the end of input; it prints {"released":"window-setup"}.
// With --hold-update-check the updater's first automatic tick waits (not 30 s from start) until
// a line {"release":"update-check"}; it prints {"released":"update-check"} once that tick has run
// (and handed its check over, when it starts one), or an error line after 60 s.
#include "desktop/core/dispatch.hpp"
#include "desktop/src/app_assembly.hpp"
#include "desktop/src/app_events.hpp"
#include "desktop/src/main_callbacks.hpp"
#include "desktop/src/local_terminal.hpp"
#include "desktop/src/setup.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "desktop/src/updater_flow.hpp"
#include "desktop/src/updater_release.hpp"
#include "desktop/tests/support/fake_shell.hpp"
#include "base/json.hpp"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::desktop {
namespace {

class Printer {
 public:
  void line(const Json& v) {
    std::string text = encodeJSON(v).value_or("{\"error\":\"unencodable output\"}");
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

struct Driver {
  Printer out;
  FakeShell shell{[this](const Json& v) { out.line(v); }};
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};
  std::atomic<size_t> pending{0};
  bool endOfInput = false;  // UI thread only

  void handle(const std::string& line) {
    auto parsed = parseJSON(line);
    if (!parsed || !parsed->is_object()) {
      out.line(Json{{"id", nullptr}, {"error", "driver input is not a JSON object: " + line}});
      return;
    }
    if (auto ev = parsed->find("windowEvent"); ev != parsed->end()) return windowEvent(*ev);
    if (auto argv = parsed->find("secondStart"); argv != parsed->end()) return secondStart(*argv);
    if (auto dialog = parsed->find("dialog"); dialog != parsed->end()) return queueDialog(*dialog);
    if (auto release = parsed->find("release"); release != parsed->end()) return releaseHold(*release);
    Json id = parsed->value("id", Json());
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) {
      out.line(Json{{"id", id}, {"error", "driver input has no cmd"}});
      return;
    }
    auto window = parsed->find("window");
    CommandCall call;
    call.name = cmd->get<std::string>();
    call.args = parsed->value("args", Json());
    call.window = window != parsed->end() && window->is_string() ? window->get<std::string>() : kMainWindow;
    ++pending;
    call.reply = std::make_shared<ReplySlot>(call.name, [this, id](Reply r) {
      out.line(Json{{"id", id}, {r.ok ? "ok" : "error", std::move(r.value)}});
      --pending;
      shell.wake();
    });
    auto reply = call.reply;
    std::string name = call.name;
    if (!invoke_handler(app, std::move(call))) reply->fail(Json(bridgeNotFound(name)));
  }

  // {"windowEvent":{"window":"<label>","kind":"destroyed"}}: the window goes as if the system
  // closed it, then the window-event handler runs.
  void windowEvent(const Json& ev) {
    std::string label = ev.is_object() ? ev.value("window", std::string()) : std::string();
    std::string kind = ev.is_object() ? ev.value("kind", std::string()) : std::string();
    if (kind == "drop") return drop(label, ev);
    if (kind != "destroyed") {
      out.line(Json{{"id", nullptr}, {"error", "driver window event is not known: " + ev.dump()}});
      return;
    }
    shell.dropWindow(label);
    on_window_event(app, label, WindowEvent::kDestroyed);
  }

  // {"kind":"drop","paths":[…]}: a completed drop of those paths, in that order.
  void drop(const std::string& label, const Json& ev) {
    auto paths = textList(ev.value("paths", Json()));
    if (!paths) {
      out.line(Json{{"id", nullptr}, {"error", "driver drop paths are not a list of texts: " + ev.dump()}});
      return;
    }
    on_file_drop(app, label, *paths);
  }

  // {"open":[<paths>]} or {"save":"<path>"|null}: the answer of the next dialog.
  void queueDialog(const Json& d) {
    std::optional<DialogAnswer> answer;
    if (d.is_object() && d.contains("open")) {
      if (auto paths = textList(d["open"])) answer = DialogAnswer(*paths);
    } else if (d.is_object() && d.contains("save")) {
      const Json& save = d["save"];
      if (save.is_null()) answer = DialogAnswer(std::nullopt);
      else if (save.is_string()) answer = DialogAnswer(std::vector<std::string>{save.get<std::string>()});
    }
    if (!answer) {
      out.line(Json{{"id", nullptr}, {"error", "driver dialog answer is not known: " + d.dump()}});
      return;
    }
    shell.queueDialogAnswer(std::move(*answer));
    out.line(Json{{"dialog", "queued"}});
  }

  // {"release":"window-setup"}: the held frameless set-ups go on.
  void releaseHold(const Json& what) {
    if (what == "update-check") {
      bool ran = app.updates && release_first_update_check(*app.updates, std::chrono::seconds(60));
      out.line(ran ? Json{{"released", "update-check"}}
                   : Json{{"id", nullptr}, {"error", "the updater's first automatic tick did not run"}});
      return;
    }
    if (what != "window-setup") {
      out.line(Json{{"id", nullptr}, {"error", "driver release is not known: " + what.dump()}});
      return;
    }
    shell.releaseFrameless();
    out.line(Json{{"released", "window-setup"}});
  }

  static std::optional<std::vector<std::string>> textList(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : v) {
      if (!a.is_string()) return std::nullopt;
      out.push_back(a.get<std::string>());
    }
    return out;
  }

  void secondStart(const Json& argv) {
    std::vector<std::string> commandLine;
    if (argv.is_array())
      for (const auto& a : argv)
        if (a.is_string()) commandLine.push_back(a.get<std::string>());
    if (!argv.is_array() || commandLine.size() != argv.size()) {
      out.line(Json{{"id", nullptr}, {"error", "driver secondStart is not a list of texts: " + argv.dump()}});
      return;
    }
    single_instance_callback(app, commandLine, "/");
    out.line(Json{{"secondStart", "handled"}});
  }
};

std::string programPath(const char* argv0) {
  char buf[PATH_MAX];
  return realpath("/proc/self/exe", buf) ? std::string(buf) : std::string(argv0);
}

}  // namespace
}  // namespace kv::desktop

int main(int argc, char** argv) {
  using namespace kv::desktop;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> programArgs = args;
  bool holdWindowSetup = false;
  // The updater never reaches the build's update host from a test: loopback unless a test names one.
  UpdaterConfig updater = buildUpdaterConfig();
  updater.host = "127.0.0.1";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--") continue;
    for (size_t o = 0; o < i; ++o) {
      // --hold-window-setup: a slow shell, whose frameless set-up lasts until the test releases it.
      if (args[o] == "--hold-window-setup") {
        holdWindowSetup = true;
        continue;
      }
      // --hold-update-check: the updater's first automatic tick waits for the test.
      if (args[o] == "--hold-update-check") {
        updater.holdFirstCheck = true;
        continue;
      }
      // --update-host NAME, --update-key BASE64, --update-ca FILE: the updater's build settings.
      if ((args[o] == "--update-host" || args[o] == "--update-key" || args[o] == "--update-ca") && o + 1 < i) {
        std::string& field = args[o] == "--update-host" ? updater.host
                             : args[o] == "--update-key" ? updater.publicKey
                                                         : updater.caFile;
        field = args[++o];
        continue;
      }
      std::fprintf(stderr, "kestrelvane-desktop-driver: unknown option %s\n", args[o].c_str());
      return 2;
    }
    programArgs.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    break;
  }

  auto driver = std::make_unique<Driver>();
  assemble_app(driver->app);
  if (holdWindowSetup) driver->shell.holdFrameless();
  driver->app.localTerminals = std::make_shared<LocalTerminals>();
  driver->app.terminalWindows = std::make_shared<TerminalWindows>();
  driver->app.updaterConfig = std::make_shared<UpdaterConfig>(updater);
  std::vector<std::string> commandLine = {programPath(argv[0])};
  commandLine.insert(commandLine.end(), programArgs.begin(), programArgs.end());
  if (auto err = setup_app(driver->app, commandLine)) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->text().c_str());
    return 1;
  }
  on_run_event(driver->app, RunEvent::kReady);

  Driver& d = *driver;
  std::thread reader([&d] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      d.shell.postToUI([&d, line] { d.handle(line); });
    }
    d.shell.releaseFrameless();  // nothing more can release a held set-up
    d.shell.postToUI([&d] { d.endOfInput = true; });
  });
  d.shell.runUIUntil([&d] { return d.endOfInput && d.pending == 0; });
  reader.join();
  on_run_event(d.app, RunEvent::kExit);
  d.scheduler.drain();
  return 0;
}
