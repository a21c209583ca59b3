// A family's rows of the method table: which handler answers which row. The dispatcher
// (rpc.cpp) checks a row's guard columns once, then hands the handler the call; a row with
// parameters names their record in its handler column (withParams), whose guard decodes them
// before it looks up the session they name.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "base/methods.hpp"
#include "src/session.hpp"
#include "src/sftp_access.hpp"

#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Server;

// What any handler may use, whatever its family: tasks the server waits for, the data folder, the
// session look-up and the projects' activity record. The dispatcher makes one per call.
class CallServices {
 public:
  explicit CallServices(Server& server) : server_(server) {}
  // Starts tasks that the server waits for before it goes away (withSFTP's steps).
  TaskStarter taskStarter() const;
  const std::string& dataDirectory() const;
  // The session of that id, open or closed: NOT_FOUND "Session not found". Takes the server's mu.
  Result<SessionPtr> findSession(const std::string& id) const;
  // An event about a server, recorded in every project that holds it. Takes the server's mu.
  Err recordActivity(const std::string& connectionId, const std::string& action, const std::string& detail,
                     Actor actor) const;
  // CLOUD_STORAGE_ERROR while a cloud save left unfinished blocks every local write; none
  // otherwise. Caller holds the server's mu.
  Err storageBlockedLocked() const;
  // The same guard for a caller that does not hold the server's mu: takes it.
  Err storageBlocked() const;
  // Counts one save of the catalogue or of the projects, made or tried, so that the cloud sync can
  // tell that neither changed. Caller holds the server's mu.
  void countLocalSaveLocked() const;

 private:
  Server& server_;
};

// One call as a handler sees it: who calls, which row, the raw parameters, the session the row's
// guard looked up (null for SessionGuard::None) and the services.
struct MethodCall {
  Actor actor;
  const std::string& client;
  const MethodInfo& method;
  std::string_view params;
  SessionPtr session;
  const CallServices& services;
};

// The kind of mutex that guards a family's state: a plain one, but where server.hpp says otherwise.
template <class State>
struct FamilyMutex {
  using type = std::mutex;
};
template <class State>
using FamilyMutexOf = typename FamilyMutex<State>::type;

// The call of a row that reaches its family's state and the services only; `lock` is what
// guards that state (the state's own mutex, the server's mu for the families under it, or the
// work gate for the update handshake).
template <class State>
struct FamilyCall : MethodCall {
  State& state;
  FamilyMutexOf<State>& lock;
};

// The call of a row that crosses families: its handler gets the whole Server.
struct ServerCall : MethodCall {
  Server& server;
};

// A row's handler as the dispatcher calls it; made by familyRow, serviceRow or serverRow below,
// which name in the row what its handler reaches.
using MethodHandler = Result<Json> (*)(Server&, MethodCall&);

// The state of one family and the lock that guards it, for familyRow (server.hpp declares them).
template <class State>
State& familyState(Server& server);
template <class State>
FamilyMutexOf<State>& familyLock(Server& server);

template <class State, auto Handler>
Result<Json> familyRow(Server& server, MethodCall& c) {
  FamilyCall<State> call{c, familyState<State>(server), familyLock<State>(server)};
  return Handler(call);
}

template <auto Handler>
Result<Json> serviceRow(Server&, MethodCall& c) {
  return Handler(c);
}

template <auto Handler>
Result<Json> serverRow(Server& server, MethodCall& c) {
  ServerCall call{c, server};
  return Handler(call);
}

// The row's session guard for the id its parameters name: NOT_FOUND "Session not found" for an
// unknown id, SESSION_CLOSED for a session not open on a row that needs an open one; the session
// found is kept in the call. Nothing for a row without a session guard. rpc.cpp
Err guardSession(MethodCall& c, const std::string& sessionId);

template <class Handler>
struct CallOf;
template <class C, class... Rest>
struct CallOf<Result<Json> (*)(C&, Rest...)> {
  using type = C;
};
template <class Decode>
struct DecodedBy;
template <class P>
struct DecodedBy<Err (*)(std::string_view, P&)> {
  using type = P;
};

// The handler column of a row whose parameters are the record that `Decode` reads (its family's,
// beside its rows): parameters of the wrong type are refused first, then the row's session guard
// looks up the session they name; the handler gets the call, that session (null for a row
// without a session guard) and the record, decoded once.
template <auto Decode, auto Handler>
Result<Json> withParams(typename CallOf<decltype(Handler)>::type& c) {
  typename DecodedBy<decltype(Decode)>::type p;
  if (auto err = Decode(c.params, p)) return *err;
  if (auto err = guardSession(c, p.sessionId)) return *err;
  return Handler(c, c.session, p);
}

struct MethodRow {
  const MethodInfo& info;
  MethodHandler handler;
};

// What a prefix family answers for a name under its prefix that is no row: its own checks, then
// METHOD_NOT_FOUND with the prefix's text.
struct PrefixRow {
  const MethodPrefix& prefix;
  MethodHandler handler;
};

// The row bound to exactly this name, or null.
const MethodRow* findMethodRow(std::string_view name);
// The prefix family's answer for a name that is no row, or null.
const PrefixRow* findPrefixRow(std::string_view name);
// Every family's rows, in the families' order (the table test reads it).
std::vector<const MethodRow*> allMethodRows();

}  // namespace kv
