/*
 * Joins the command rows of the separate families into one table and hands it to the application
 * state, together with newly made shared objects for imports, materials and transfers.
 */
#include "desktop/src/app_assembly.hpp"

#include "desktop/src/downloads.hpp"
#include "desktop/src/local_terminal_commands.hpp"
#include "desktop/src/runtime_commands.hpp"
#include "desktop/src/server_import.hpp"
#include "desktop/src/site_commands.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "desktop/src/transfer_jobs.hpp"
#include "desktop/src/updater_commands.hpp"
#include "desktop/src/uploads.hpp"
#include "desktop/src/window_actions.hpp"
#include "desktop/src/windows_material.hpp"

#include <vector>

namespace kv::desktop {

CommandTable desktopCommands() {
  // A function-local static: the first call runs the lambda, and later calls reuse its rows
  // without asking the families again.
  static const std::vector<CommandRow> table = [] {
    std::vector<CommandRow> rows;
    for (CommandTable family : {runtimeCommands(), localTerminalCommands(), terminalWindowCommands(),
                                transferCommands(), updateCommands(), serverImportCommands(), windowCommands(),
                                siteCommands()})
      rows.insert(rows.end(), family.begin(), family.end());
    return rows;
  }();
  return table;
}

// Meant for one call per state, as a second would replace the queue and the transfer objects with
// new ones.
void assemble_app(AppState& app) {
  app.commands = desktopCommands();
  app.imports = std::make_shared<ServerImportQueue>();
  app.materials = std::make_shared<Materials>();
  app.uploads = std::make_shared<Uploads>();
  app.downloads = std::make_shared<Downloads>();
}

}  // namespace kv::desktop
