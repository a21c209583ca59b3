/*
 * Holds server links between the command line that brought them and the page that takes them.
 * queue_server_links parses and stores, notify_pending_imports tells the page, and
 * take_pending_server_imports hands over and empties the queue. They share ServerImportQueue under
 * its mutex.
 */
#include "desktop/src/server_import.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/main_window.hpp"
#include "base/json.hpp"

#include <limits>

namespace kv::desktop {

Json pendingImportJson(const PendingImport& entry) {
  if (auto* link = std::get_if<ServerLink>(&entry)) return Json{{"server", link->toJson()}};
  return Json{{"error", Json{{"code", kInvalidServerLink}, {"message", std::get<std::string>(entry)}}}};
}

void queue_server_links(AppState& app, const std::vector<std::string>& commandLine) {
  ServerImportQueue& queue = *app.imports;
  for (size_t i = 1; i < commandLine.size() && i <= kMaxLinkArguments; ++i) {
    if (!begins_with_link_scheme(commandLine[i])) continue;
    // An argument that is not UTF-8 is read with each stray byte as U+FFFD.
    auto parsed = parse_server_link(validUTF8PerByte(commandLine[i]));
    // A refused link takes a place in the queue too, so that the page can show why. With 16
    // entries waiting, the next link, good or bad, only raises dropped.
    PendingImport entry = parsed ? PendingImport(std::move(*parsed)) : PendingImport(parsed.error().text());
    std::lock_guard lock(queue.mu);
    if (queue.entries.size() < kMaxPendingImports) {
      queue.entries.push_back(std::move(entry));
    } else if (queue.dropped < std::numeric_limits<uint32_t>::max()) {
      ++queue.dropped;
    }
  }
}

void notify_pending_imports(AppState& app) {
  bool waiting;
  {
    ServerImportQueue& queue = *app.imports;
    std::lock_guard lock(queue.mu);
    // Dropped links alone are reason enough to notify. The lock ends with this block, before the
    // window calls.
    waiting = !queue.entries.empty() || queue.dropped != 0;
  }
  if (!waiting || !app.shell.windowState(kMainWindow)) return;
  show_main_window(app);
  (void)emit_to_main(app, kServerImportPendingEvent);
}

Json take_pending_server_imports(ServerImportQueue& queue) {
  std::deque<PendingImport> taken;
  uint32_t dropped;
  {
    std::lock_guard lock(queue.mu);
    // Entries and count are taken under one lock, so a link queued meanwhile belongs wholly to the
    // next call; the JSON is built after it.
    taken.swap(queue.entries);
    dropped = queue.dropped;
    queue.dropped = 0;
  }
  Json entries = Json::array();
  for (const auto& entry : taken) entries.push_back(pendingImportJson(entry));
  return Json{{"entries", std::move(entries)}, {"dropped", dropped}};
}

}  // namespace kv::desktop
