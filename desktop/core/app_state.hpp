// The application as commands see it: the shell, the scheduler, the command table and the shared
// state items, each registered once. The items are the families' own types (desktop/src), held
// by handle: the program's assembly makes the command table and the items that exist from the
// start, set-up registers the runtime record and the self-updater.
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/core/scheduler.hpp"
#include "desktop/core/shell.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kv::desktop {

struct RuntimeService;
struct LocalTerminals;
struct TerminalWindows;
struct ServerImportQueue;
struct Materials;
struct Uploads;
struct Downloads;
struct UpdateState;
struct UpdaterConfig;

struct AppState {
  Shell& shell;
  Scheduler& scheduler;
  std::shared_ptr<RuntimeService> runtime;  // registered by set-up
  std::vector<std::string> commandLine;     // the program's arguments, program path first, kept
                                            // by set-up for the server-link queue
  CommandTable commands{};                  // every command, set when the application is assembled
  std::shared_ptr<ServerImportQueue> imports{};        // server links waiting for the page of "main"
  std::shared_ptr<LocalTerminals> localTerminals{};    // registered when the application is assembled
  std::shared_ptr<TerminalWindows> terminalWindows{};  // registered when the application is assembled
  std::shared_ptr<Materials> materials{};  // each window's last material request, by label
  std::shared_ptr<Uploads> uploads{};      // pending files, drop batches, upload jobs
  std::shared_ptr<Downloads> downloads{};  // download jobs
  std::shared_ptr<UpdateState> updates{};          // the self-updater, made by set-up
  std::shared_ptr<UpdaterConfig> updaterConfig{};  // nullptr: the build's settings (the test
                                                   // driver may replace them before set-up)
  // A tray host shows the tray icon (set by the tray as the host comes and goes): only then may
  // closing "main" hide it, as the icon brings it back.
  std::atomic<bool> trayHosted{false};
};

}  // namespace kv::desktop
