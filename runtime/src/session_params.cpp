/*
 * Binds each JSON key to the record member it fills, then runs that decoder over the raw
 * parameters.
 */
#include "src/session_params.hpp"

#include "base/json.hpp"

namespace kv {

// The decoder keeps pointers into p, so p must stay alive and in place until decoding ends.
void sessionParamFields(Decoder& d, SessionParams& p) {
  d.field("sessionId", &p.sessionId).field("cursor", &p.cursor).field("data", &p.data)
      .field("cols", &p.cols).field("rows", &p.rows).field("policy", &p.policy)
      .field("readAllowed", &p.readAllowed).field("deny", &p.deny).field("path", &p.path)
      .field("content", &p.content).field("revision", &p.revision).field("keyId", &p.keyId)
      .field("command", &p.command).field("timeoutSeconds", &p.timeoutSeconds);
}

Err decodeSessionParams(std::string_view raw, SessionParams& p) {
  Decoder d;
  sessionParamFields(d, p);
  return d.decode(raw);
}

}  // namespace kv
