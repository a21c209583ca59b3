/*
 * Queues the new links before showing the window and notifying, so that the notification can
 * already count them.
 */
#include "desktop/src/main_callbacks.hpp"

#include "desktop/src/main_window.hpp"
#include "desktop/src/server_import.hpp"

namespace kv::desktop {

void single_instance_callback(AppState& app, const std::vector<std::string>& commandLine, const std::string&) {
  queue_server_links(app, commandLine);
  show_main_window(app);
  notify_pending_imports(app);
}

}  // namespace kv::desktop
