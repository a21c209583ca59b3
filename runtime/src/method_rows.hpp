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

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
  // The count of those saves so far. Caller holds the server's mu.
  uint64_t localGenerationLocked() const;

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

// The families' states (each family's header defines its own).
struct TransferState;
struct UpdateState;
struct CloudState;
struct VaultState;
struct FileWorkspaceState;
struct UploadState;
struct CatalogState;
struct SessionTable;
class OperationTable;
struct ProjectState;

// The kind of mutex that guards a family's state: a plain one, but for the update state.
template <class State>
struct FamilyMutex {
  using type = std::mutex;
};
// The update state is guarded by the work gate, a shared mutex every call holds shared.
template <>
struct FamilyMutex<UpdateState> {
  using type = std::shared_mutex;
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

// Where the lock that guards a state stands in the lock order of server.hpp: the work gate, then
// cloudMu (the cloud and the vault), then the server's mu (the catalogue, the session table, the
// operations and the projects; a session's inputMu stands before it), then the file workspace's
// mu. The uploads' and the transfers' mutexes come last: they are taken with none of the others
// held.
template <class State>
inline constexpr int kLockRank = -1;
template <>
inline constexpr int kLockRank<UpdateState> = 0;
template <>
inline constexpr int kLockRank<CloudState> = 1;
template <>
inline constexpr int kLockRank<VaultState> = 1;
template <>
inline constexpr int kLockRank<CatalogState> = 3;
template <>
inline constexpr int kLockRank<SessionTable> = 3;
template <>
inline constexpr int kLockRank<OperationTable> = 3;
template <>
inline constexpr int kLockRank<ProjectState> = 3;
template <>
inline constexpr int kLockRank<FileWorkspaceState> = 4;
template <>
inline constexpr int kLockRank<UploadState> = 5;
template <>
inline constexpr int kLockRank<TransferState> = 5;

template <class State, class... Named>
inline constexpr bool kNames = (std::is_same_v<State, Named> || ...);

template <class State, class... Named>
constexpr size_t indexIn() {
  constexpr bool same[] = {std::is_same_v<State, Named>...};
  for (size_t i = 0; i < sizeof...(Named); ++i)
    if (same[i]) return i;
  return sizeof...(Named);
}

template <class... States>
constexpr bool inLockOrder() {
  constexpr int ranks[] = {kLockRank<States>...};
  for (size_t i = 0; i < sizeof...(States); ++i)
    if (ranks[i] < 0 || (i > 0 && ranks[i] < ranks[i - 1])) return false;
  return true;
}

// What a piece of work reaches across families: exactly the states it names, each with the lock
// that guards it, and the services. The states are named in the lock order, and the reach takes
// no lock itself: its holder takes the locks it needs in that order, as long as it needs them.
// A state the reach does not name cannot be asked for (state<S> and lock<S> refuse to compile),
// and a narrower reach is made from a wider one.
template <class... States>
class Reach {
  static_assert(sizeof...(States) > 0 && inLockOrder<States...>(),
                "a reach names family states in the lock order of server.hpp");

 public:
  Reach(const CallServices& services, std::tuple<States*...> states, std::tuple<FamilyMutexOf<States>*...> locks)
      : services_(services), states_(states), locks_(locks) {}
  template <class... Wider>
    requires(sizeof...(Wider) != sizeof...(States) || !(std::is_same_v<States, Wider> && ...))
  Reach(const Reach<Wider...>& wider)  // implicit: a wider reach narrows where a narrower is asked for
      : services_(wider.services()),
        states_(&wider.template state<States>()...),
        locks_(&wider.template lock<States>()...) {}

  template <class State>
  State& state() const {
    static_assert(kNames<State, States...>, "this reach does not name that state");
    return *std::get<indexIn<State, States...>()>(states_);
  }
  template <class State>
  FamilyMutexOf<State>& lock() const {
    static_assert(kNames<State, States...>, "this reach does not name that state");
    return *std::get<indexIn<State, States...>()>(locks_);
  }
  const CallServices& services() const { return services_; }

 private:
  CallServices services_;
  std::tuple<States*...> states_;
  std::tuple<FamilyMutexOf<States>*...> locks_;
};

// The call of a row that reaches the states of its Reach and the services only.
template <class R>
struct ReachCall : MethodCall {
  R reach;
};

// The call of a row that needs the Server itself: its handler gets the whole Server.
struct ServerCall : MethodCall {
  Server& server;
};

// A row's handler as the dispatcher calls it; made by familyRow, reachRow, serviceRow or
// serverRow below, which name in the row what its handler reaches.
using MethodHandler = Result<Json> (*)(Server&, MethodCall&);

// The state of one family and the lock that guards it, for familyRow and reachRow (server.cpp
// defines them for each state; the vault's lock is cloudMu).
template <class State>
State& familyState(Server& server);
template <class State>
FamilyMutexOf<State>& familyLock(Server& server);
// The state of each family that rows reach, and the mutex that guards it, for those rows (the
// update state is guarded by the work gate, a shared mutex every call holds shared; the vault by
// cloudMu).
template <>
TransferState& familyState<TransferState>(Server& server);
template <>
std::mutex& familyLock<TransferState>(Server& server);
template <>
UpdateState& familyState<UpdateState>(Server& server);
template <>
std::shared_mutex& familyLock<UpdateState>(Server& server);
template <>
CloudState& familyState<CloudState>(Server& server);
template <>
std::mutex& familyLock<CloudState>(Server& server);
template <>
VaultState& familyState<VaultState>(Server& server);
template <>
std::mutex& familyLock<VaultState>(Server& server);
template <>
FileWorkspaceState& familyState<FileWorkspaceState>(Server& server);
template <>
std::mutex& familyLock<FileWorkspaceState>(Server& server);
template <>
UploadState& familyState<UploadState>(Server& server);
template <>
std::mutex& familyLock<UploadState>(Server& server);
template <>
CatalogState& familyState<CatalogState>(Server& server);
template <>
std::mutex& familyLock<CatalogState>(Server& server);
template <>
SessionTable& familyState<SessionTable>(Server& server);
template <>
std::mutex& familyLock<SessionTable>(Server& server);
template <>
OperationTable& familyState<OperationTable>(Server& server);
template <>
std::mutex& familyLock<OperationTable>(Server& server);
template <>
ProjectState& familyState<ProjectState>(Server& server);
template <>
std::mutex& familyLock<ProjectState>(Server& server);

// The reach of those states in `server`, for code that holds the Server (reachRow, the
// background loop).
template <class... States>
Reach<States...> reachOf(Server& server) {
  return Reach<States...>(CallServices{server}, {&familyState<States>(server)...},
                          {&familyLock<States>(server)...});
}

template <class R>
struct ReachOf;
template <class... States>
struct ReachOf<Reach<States...>> {
  static Reach<States...> in(Server& server) { return reachOf<States...>(server); }
};

template <class State, auto Handler>
Result<Json> familyRow(Server& server, MethodCall& c) {
  FamilyCall<State> call{c, familyState<State>(server), familyLock<State>(server)};
  return Handler(call);
}

template <class R, auto Handler>
Result<Json> reachRow(Server& server, MethodCall& c) {
  ReachCall<R> call{c, ReachOf<R>::in(server)};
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
// without a session guard) and the record, decoded once. A record without a session id has no
// session to look up: its handler gets the call and the record.
template <auto Decode, auto Handler>
Result<Json> withParams(typename CallOf<decltype(Handler)>::type& c) {
  typename DecodedBy<decltype(Decode)>::type p;
  if (auto err = Decode(c.params, p)) return *err;
  if constexpr (requires { p.sessionId; }) {
    if (auto err = guardSession(c, p.sessionId)) return *err;
    return Handler(c, c.session, p);
  } else {
    return Handler(c, p);
  }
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
