/*
 * Looks up, scans and copies the session map without locking it, so the caller's lock must cover
 * the whole call.
 */
#include "src/session_reads.hpp"

#include "src/session_table.hpp"

namespace kv {

SessionPtr findSessionLocked(const SessionTable& sessions, const std::string& id) {
  auto it = sessions.byId.find(id);
  return it == sessions.byId.end() ? nullptr : it->second;
}

bool anySessionNotClosedLocked(const SessionTable& sessions) {
  for (const auto& [id, s] : sessions.byId)
    if (s->snapshot().status != SessionStatus::Closed) return true;
  return false;
}

// The copied pointers keep the sessions alive after the lock is released, as sessionList relies
// on.
std::vector<SessionPtr> allSessionsLocked(const SessionTable& sessions) {
  std::vector<SessionPtr> all;
  all.reserve(sessions.byId.size());
  for (const auto& [id, s] : sessions.byId) all.push_back(s);
  return all;
}

}  // namespace kv
