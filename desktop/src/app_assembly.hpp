// The application's assembly: the one command table, every family's rows joined in a fixed order,
// and the shared items that exist from the application's start.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/core/command_table.hpp"

namespace kv::desktop {

// Every command of the program: runtime, local terminals, terminal windows, transfers, updates,
// server imports, window, site. Joined once, on first use.
CommandTable desktopCommands();

// Gives `app` the command table, the server-import queue, the window materials and the transfer
// tables. The local terminals and terminal windows are added by the program (and the test driver);
// set-up registers the runtime record and the self-updater.
void assemble_app(AppState& app);

}  // namespace kv::desktop
