// The application as commands see it: the shell, the scheduler and the shared state items, each
// registered once (the runtime record by set-up).
#pragma once

#include "desktop/core/scheduler.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/src/server_import.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kv::desktop {

struct RuntimeService;
struct LocalTerminals;
struct TerminalWindows;

struct AppState {
  Shell& shell;
  Scheduler& scheduler;
  std::shared_ptr<RuntimeService> runtime;  // registered by set-up
  std::vector<std::string> commandLine;     // the program's arguments, program path first, kept
                                            // by set-up for the server-link queue
  ServerImportQueue imports{};                // server links waiting for the page of "main"
  std::shared_ptr<LocalTerminals> localTerminals{};    // registered when the application is assembled
  std::shared_ptr<TerminalWindows> terminalWindows{};  // registered when the application is assembled
};

}  // namespace kv::desktop
