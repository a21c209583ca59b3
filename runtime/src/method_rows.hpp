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

// The row bound to exactly this name, or null.
const MethodRow* findMethodRow(std::string_view name);
// The prefix family's answer for a name that is no row, or null.
const PrefixRow* findPrefixRow(std::string_view name);
// Every family's rows, in the families' order (the table test reads it).
std::vector<const MethodRow*> allMethodRows();

}  // namespace kv
