// The server-import queue: links from the first start's command line (queued by set-up) and from
// later starts (the single-instance callback), parsed into server records or refusals, kept until
// the page of "main" takes them.
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/src/server_import_link.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kv::desktop {

struct AppState;

inline constexpr size_t kMaxPendingImports = 16;
inline constexpr size_t kMaxLinkArguments = 16;  // arguments looked at after the program path
inline constexpr const char* kServerImportPendingEvent = "server-import-pending";
inline constexpr const char* kInvalidServerLink = "INVALID_SERVER_LINK";

// A parsed link, or the refusal text of a bad one.
using PendingImport = std::variant<ServerLink, std::string>;

struct ServerImportQueue {
  std::mutex mu;
  std::deque<PendingImport> entries;  // oldest first, at most kMaxPendingImports
  uint32_t dropped = 0;               // links that found the queue full, saturating
};

Json pendingImportJson(const PendingImport& entry);

// Queues one entry per link among commandLine[1..16] (program path first).
void queue_server_links(AppState& app, const std::vector<std::string>& commandLine);
// When anything waits and "main" exists: un-minimises, shows and focuses it and sends it
// "server-import-pending".
void notify_pending_imports(AppState& app);
// Empties the queue: {"entries":[…],"dropped":n}.
Json take_pending_server_imports(ServerImportQueue& queue);

// take_pending_server_imports.
CommandTable serverImportCommands();

}  // namespace kv::desktop
