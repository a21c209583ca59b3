// A family's rows of the method table: which handler answers which row. The dispatcher
// (rpc.cpp) checks a row's guard columns once, then hands the handler the call; a row with
// parameters names their record in its handler column (withParams), whose guard decodes them
// before it looks up the session they name.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "base/methods.hpp"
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

// The row's session guard for the id its parameters name: NOT_FOUND "Session not found" for an
// unknown id, SESSION_CLOSED for a session not open on a row that needs an open one; the session
// found is kept in the call. Nothing for a row without a session guard. rpc.cpp
Err guardSession(MethodCall& c, const std::string& sessionId);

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
Result<Json> withParams(MethodCall& c) {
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
