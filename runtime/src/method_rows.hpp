// A family's rows of the method table: which handler answers which row. The dispatcher
// (rpc.cpp) checks a row's guard columns once, then hands the handler the call.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "base/methods.hpp"
#include "src/rpc_params.hpp"
#include "src/session.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Server;

// One call as a handler sees it: who calls, which row, the raw parameters, and the session the
// row's guard looked up (null for SessionGuard::None).
struct MethodCall {
  Server& server;
  Actor actor;
  const std::string& client;
  const MethodInfo& method;
  std::string_view params;
  SessionPtr session;
};

using MethodHandler = Result<Json> (*)(MethodCall&);

// A row handler for a session-guarded row whose handler reads the common session parameters:
// decodes them, then hands the handler the call, the session the guard looked up and the parameters.
template <Result<Json> (*Handler)(MethodCall&, const SessionPtr&, const SessionParams&)>
Result<Json> withSessionParams(MethodCall& c) {
  SessionParams p;
  if (auto err = decodeSessionParams(c.params, p)) return *err;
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

// Each family's rows, defined beside its handlers.
std::span<const MethodRow> catalogMethods();        // catalog_store.cpp: key.*, connection.*
std::span<const MethodRow> sessionMethods();        // session_rpc.cpp: session.* but policy and takeover
std::span<const MethodRow> operationMethods();      // operations.cpp: operation.*, session.policy/takeover
std::span<const MethodRow> fileMethods();           // files.cpp: files.list/read/write
std::span<const MethodRow> collectorMethods();      // collectors_rpc.cpp: metrics, network, health, presets
std::span<const MethodRow> uploadMethods();         // upload_rpc.cpp: files.upload.*
std::span<const MethodRow> transferMethods();       // file_transfers.cpp: files.download.*, files.archive.*
std::span<const MethodRow> fileWorkspaceMethods();  // file_history_rpc.cpp: file.pin.*, file.history.*
std::span<const MethodRow> projectMethods();        // projects_rpc.cpp: project.*
std::span<const MethodRow> cloudMethods();          // cloud_rpc.cpp: cloud.* but the vault
std::span<const MethodRow> vaultMethods();          // vault_rpc.cpp: cloud.vault.*
std::span<const MethodRow> updateMethods();         // update.cpp: update.*
// The prefix families' answers to names they do not know.
std::span<const PrefixRow> uploadPrefixes();     // upload_rpc.cpp
std::span<const PrefixRow> transferPrefixes();   // file_transfers.cpp
std::span<const PrefixRow> cloudPrefixes();      // cloud_rpc.cpp
std::span<const PrefixRow> vaultPrefixes();      // vault_rpc.cpp

// The row bound to exactly this name, or null.
const MethodRow* findMethodRow(std::string_view name);
// The prefix family's answer for a name that is no row, or null.
const PrefixRow* findPrefixRow(std::string_view name);
// Every family's rows, in the families' order (the table test reads it).
std::vector<const MethodRow*> allMethodRows();

}  // namespace kv
