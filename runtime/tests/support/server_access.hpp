// Reaches into a Server's fields for unit tests that set up states a client cannot reach
// directly (an interrupted cloud save, a token about to expire, a busy gate).
#pragma once

#include "src/project_activity.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/file_transfers.hpp"
#include "src/server.hpp"
#include "src/session_table.hpp"
#include "src/update.hpp"

namespace kv {

class ServerTestAccess {
 public:
  static void blockCloudStorage(Server& s) {
    std::lock_guard<std::mutex> lk(s.mu);
    s.cloud().storageBlocked = true;
  }
  // ---- projects ----
  static Err recordActivity(Server& s, const std::string& connectionId, const std::string& action,
                            const std::string& detail, std::string_view actor) {
    return kv::recordActivity(reachOf<ProjectState>(s), connectionId, action, detail, actor);
  }
  static void expireUpdateToken(Server& s) {
    std::unique_lock<std::shared_mutex> gate(s.workGate);
    s.update().expires = Server::Clock::now() - std::chrono::seconds(1);
  }
  static std::shared_mutex& workGate(Server& s) { return s.workGate; }
  static void addSession(Server& s, SessionInfo info, Connection conn = {}) {
    auto session = std::make_shared<Session>();
    session->info = std::move(info);
    session->conn = std::move(conn);
    std::lock_guard<std::mutex> lk(s.mu);
    s.sessions().byId[session->info.id] = session;
  }
  static void addConnection(Server& s, const Connection& c) {
    std::lock_guard<std::mutex> lk(s.mu);
    s.catalog().connections[c.id] = c;
  }
  static bool takeWake(Server& s) { return s.cloud().wake.take(); }
  // Before the first transfer.
  static void setTransferTimes(Server& s, const TransferTimes& t) { s.transfers().times = t; }
};

}  // namespace kv
