// The application as commands see it: the shell, the scheduler and the shared state items, each
// registered once (the runtime record by set-up).
#pragma once

#include "desktop/core/scheduler.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/src/server_import.hpp"
#include "desktop/src/windows_material.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kv::desktop {

struct RuntimeService;
struct LocalTerminals;
struct TerminalWindows;
// Desktop file transfers: the upload and download tables, made with the application.
struct Uploads;
struct Downloads;
std::shared_ptr<Uploads> makeUploads();
std::shared_ptr<Downloads> makeDownloads();
// Self-updater: its shared record (set-up) and the build's settings, which the test driver may
// replace before set-up.
struct UpdateState;
struct UpdaterConfig;

struct AppState {
  Shell& shell;
  Scheduler& scheduler;
  std::shared_ptr<RuntimeService> runtime;  // registered by set-up
  std::vector<std::string> commandLine;     // the program's arguments, program path first, kept
                                            // by set-up for the server-link queue
  ServerImportQueue imports{};                // server links waiting for the page of "main"
  std::shared_ptr<LocalTerminals> localTerminals{};    // registered when the application is assembled
  std::shared_ptr<TerminalWindows> terminalWindows{};  // registered when the application is assembled
  Materials materials{};  // each window's last material request, by label
  std::shared_ptr<Uploads> uploads = makeUploads();        // pending files, drop batches, upload jobs
  std::shared_ptr<Downloads> downloads = makeDownloads();  // download jobs
  std::shared_ptr<UpdateState> updates{};                  // the self-updater, made by set-up
  std::shared_ptr<UpdaterConfig> updaterConfig{};          // nullptr: the build's settings
  // A tray host shows the tray icon (set by the tray as the host comes and goes): only then may
  // closing "main" hide it, as the icon brings it back.
  std::atomic<bool> trayHosted{false};
};

}  // namespace kv::desktop
