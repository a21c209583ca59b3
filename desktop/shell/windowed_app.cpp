#include "desktop/shell/windowed_app.hpp"

#include "desktop/core/app_assets.hpp"
#include "desktop/core/app_state.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/shell/test_hooks.hpp"
#include "desktop/shell/tray_indicator.hpp"
#include "desktop/src/app_assembly.hpp"
#include "desktop/src/app_context.hpp"
#include "desktop/src/app_events.hpp"
#include "desktop/src/local_terminal.hpp"
#include "desktop/src/main_callbacks.hpp"
#include "desktop/src/setup.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "desktop/src/window_actions.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kv::desktop {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "kv-app-context";  // at most 15 bytes

struct ContextBuild {
  AppContext context;
  bool built = false;
};

void* buildContext(void* data) {
  pthread_setname_np(pthread_self(), kContextThreadName);
  auto* job = static_cast<ContextBuild*>(data);
  try {
    job->context = build_app_context();
    job->built = true;
  } catch (...) {
  }
  return nullptr;
}

// The program once it is the running instance; made on the first start, kept until the process
// ends (the process leaves with _exit, so nothing here is ever destroyed under a running thread).
struct Program {
  GApplication* gapp = nullptr;
  AppContext context;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<AppState> app;
  std::unique_ptr<TrayIndicator> tray;
  bool failed = false;  // set-up failed: the loop ends with 1
};

Program* program = nullptr;

std::vector<std::string> commandLineOf(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

// An exit request without a code: with "main" it becomes a question to its page.
void exitRequested(Program& p) {
  if (p.app->shell.windowState(kMainWindow)) request_quit(*p.app);
  else p.shell->exit(0);
}

void quitAction(GSimpleAction*, GVariant*, gpointer) { exitRequested(*program); }
void guardedQuitAction(GSimpleAction*, GVariant*, gpointer) { guarded_quit_handler(*program->app, kGuardedQuitId); }

gboolean endOnSignal(gpointer) {
  program->shell->exit(0);
  return G_SOURCE_CONTINUE;
}

// set_up: "main" made frameless, the windowless set-up, the tray, then "main" shown.
Err setUp(Program& p, const std::vector<std::string>& commandLine) {
  if (auto err = p.shell->prepareFrameless(kMainWindow)) return err;
  if (auto config = test_updater_config()) p.app->updaterConfig = config;
  if (auto err = setup_app(*p.app, commandLine)) return err;
  auto resources = resourceDir();
  if (!resources) return resources.error();
  auto tray = TrayIndicator::build(*p.app, *resources + "/icons");
  if (!tray) return tray.error();
  p.tray = std::move(*tray);
  return p.shell->windowOp(kMainWindow, WindowOp::kShow);
}

void firstStart(Program& p, const std::vector<std::string>& commandLine) {
  g_application_hold(p.gapp);
  bool ownPage = !appAssetsEmbedded() || test_wants_own_page();
  p.shell = std::make_unique<GtkShell>(ownPage);
  p.scheduler = std::make_unique<Scheduler>();
  p.app.reset(new AppState{*p.shell, *p.scheduler, nullptr, {}});
  assemble_app(*p.app);
  p.app->localTerminals = std::make_shared<LocalTerminals>();
  p.app->terminalWindows = std::make_shared<TerminalWindows>();
  p.shell->attach(*p.app);
  GApplication* gapp = p.gapp;
  p.shell->setQuit([gapp] { g_application_quit(gapp); });

  const GActionEntry actions[] = {
      {"quit", quitAction, nullptr, nullptr, nullptr, {}},
      {kGuardedQuitId, guardedQuitAction, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(gapp), actions, G_N_ELEMENTS(actions), nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, endOnSignal, nullptr);

  // The program's icon, from its own folder: every window's (the tray takes the same file).
  if (auto resources = resourceDir())
    gtk_window_set_default_icon_from_file((*resources + "/icons/kestrelvane.png").c_str(), nullptr);
  if (auto err = p.shell->createWindow(p.context.mainWindow)) {
    std::fprintf(stderr, "Kestrelvane could not start: %s\n", err->text().c_str());
    std::fflush(stderr);
    _exit(101);
  }
  if (auto err = setUp(p, commandLine)) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->text().c_str());
    p.failed = true;
    g_application_quit(gapp);
    return;
  }
  on_run_event(*p.app, RunEvent::kReady);
  start_test_drive([&p](const Json& line) {
    // {"window": label, …}: the line goes to that window's page as the event "kv-test-drive".
    std::string window = line.value("window", std::string(kMainWindow));
    (void)p.shell->emit("kv-test-drive", window, line);
  });
}

int commandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  Program& p = *program;
  auto argv = commandLineOf(cmdline);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    firstStart(p, argv);
    return 0;
  }
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = g_application_command_line_getenv(cmdline, name); token && *token) {
      p.shell->setActivationToken(token);
      break;
    }
  }
  const char* cwd = g_application_command_line_get_cwd(cmdline);
  single_instance_callback(*p.app, argv, cwd ? cwd : "");
  return 0;
}

void startup(GApplication* gapp, gpointer) {
  // The toolkit gets no command line: the program's arguments are its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Kestrelvane could not start: cannot open the display\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  // X's window class as the desktop entry's id (the toolkit's default, set while it starts, is the
  // program name with a capital).
  gdk_set_program_class(g_application_get_application_id(gapp));
}

// Whether a session bus answers: without one there is nothing to hand a second start over to, so
// the program runs without the single-instance guard.
bool sessionBusAvailable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

}  // namespace

int run_windowed(int argc, char** argv) {
  ContextBuild job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int made = pthread_create(&thread, &attr, buildContext, &job);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    std::fputs("Kestrelvane could not start: unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fputs("Kestrelvane could not start: building the application context failed\n", stderr);
    return 101;
  }

  // The program name is the desktop entry's id: it is the window's app id on Wayland and the
  // instance part of its class on X, which the desktop matches to the entry and its icon.
  g_set_prgname(job.context.identifier.c_str());
  g_set_application_name(job.context.productName.c_str());
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT);
  if (!sessionBusAvailable()) {
    std::fputs("kestrelvane-desktop: no session bus; running without the single-instance guard\n", stderr);
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  program = new Program();
  program->context = std::move(job.context);
  program->gapp = g_application_new(program->context.identifier.c_str(), flags);
  g_signal_connect(program->gapp, "startup", G_CALLBACK(startup), nullptr);
  g_signal_connect(program->gapp, "command-line", G_CALLBACK(commandLine), nullptr);

  GError* error = nullptr;
  if (!g_application_register(program->gapp, nullptr, &error)) {
    std::fprintf(stderr, "Kestrelvane could not start: %s\n", error ? error->message : "registration failed");
    return 101;
  }
  bool remote = g_application_get_is_remote(program->gapp);
  int status = g_application_run(program->gapp, argc, argv);
  if (remote) return status;  // a second start, handed over

  // The loop has ended: every local shell goes, then the process, with the code asked for.
  if (program->shell) program->shell->markLoopEnded();
  if (program->app) on_run_event(*program->app, RunEvent::kExit);
  int code = program->failed ? 1 : program->shell ? program->shell->exitCode() : status;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace kv::desktop
