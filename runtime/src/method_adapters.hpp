// Rows for handlers that are members of the Server: a plain one takes the raw parameters, a
// session one the decoded session parameters and the session the row's guard looked up.
#pragma once

#include "src/method_rows.hpp"
#include "src/rpc_params.hpp"
#include "src/server.hpp"

namespace kv {

template <Result<Json> (Server::*Handler)(const MethodCall&, std::string_view)>
Result<Json> plainMember(MethodCall& c) {
  return (c.server.*Handler)(c, c.params);
}

template <Result<Json> (Server::*Handler)(const MethodCall&, const SessionPtr&, const SessionParams&)>
Result<Json> sessionMember(MethodCall& c) {
  SessionParams p;
  if (auto err = decodeSessionParams(c.params, p)) return *err;
  return (c.server.*Handler)(c, c.session, p);
}

}  // namespace kv
