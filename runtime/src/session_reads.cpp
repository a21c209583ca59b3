#include "src/session_reads.hpp"

#include "src/server.hpp"
#include "src/session_table.hpp"

namespace kv {

SessionPtr findSessionLocked(const SessionTable& sessions, const std::string& id) {
  auto it = sessions.byId.find(id);
  return it == sessions.byId.end() ? nullptr : it->second;
}

SessionPtr findSessionLocked(const Server& server, const std::string& id) {
  return findSessionLocked(server.sessions(), id);
}

bool anySessionNotClosedLocked(const Server& server) {
  for (const auto& [id, s] : server.sessions().byId)
    if (s->snapshot().status != SessionStatus::Closed) return true;
  return false;
}

std::vector<SessionPtr> allSessionsLocked(const SessionTable& sessions) {
  std::vector<SessionPtr> all;
  all.reserve(sessions.byId.size());
  for (const auto& [id, s] : sessions.byId) all.push_back(s);
  return all;
}

std::vector<SessionPtr> allSessionsLocked(const Server& server) { return allSessionsLocked(server.sessions()); }

}  // namespace kv
