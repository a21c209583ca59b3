// Compiled, not run: a handler whose row reaches the catalogue and the session table. As it stands
// it compiles; each KV_REACH_FAULT asks for something its reach does not name, and the compiler
// must refuse it (the ctest of each fault looks for the refusal's text).
#include "src/method_rows.hpp"

namespace kv {

using CatalogAndSessions = Reach<CatalogState, SessionTable>;

Result<Json> handler(ReachCall<CatalogAndSessions>& c) {
  CatalogState& catalog = c.reach.state<CatalogState>();
  std::mutex& mu = c.reach.lock<SessionTable>();
  const Reach<SessionTable> sessions = c.reach;  // a narrower reach of the same call
  (void)catalog;
  (void)mu;
  (void)sessions;
#if KV_REACH_FAULT == 1
  c.reach.state<ProjectState>();  // a state under the same lock, but not named
#elif KV_REACH_FAULT == 2
  c.reach.lock<CloudState>();  // a lock it does not carry
#elif KV_REACH_FAULT == 3
  const Reach<SessionTable, ProjectState> wider = c.reach;  // widening through a conversion
  (void)wider;
#elif KV_REACH_FAULT == 4
  static_assert(sizeof(Reach<CatalogState, CloudState>) > 0);  // cloudMu stands before mu
#endif
  return Json::object();
}

const MethodHandler kRow = reachRow<CatalogAndSessions, handler>;

}  // namespace kv
