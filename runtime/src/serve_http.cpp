// ServeHTTP: the two routes of the socket and the RPC envelope.
#include "src/server.hpp"
#include "src/update_rpc.hpp"

#include "base/json.hpp"
#include "base/methods.hpp"
#include "base/wipe.hpp"
#include "src/heap_wipe.hpp"
#include "src/request_target.hpp"

#include <optional>

namespace kv {
namespace {

HttpReply notFound() {
  HttpReply r;
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.noStore = false;
  r.body = "404 page not found\n";
  return r;
}

HttpReply jsonReply(const Json& v) {
  HttpReply r;
  auto text = encodeJSON(v);
  r.body = text ? std::move(*text) : std::string(kEncodeErrorBody);
  return r;
}

Json errorEnvelope(const RPCError& e) {
  Json err = Json::object();
  err["code"] = e.code;
  err["message"] = e.message;
  if (e.details) err["details"] = *e.details;
  return Json{{"error", err}};
}

}  // namespace

HttpReply Server::ServeHTTP(const HttpRequestHead& head, const BodyReader& readBody) {
  // Exact and case-sensitive, on the decoded path without its query.
  const std::optional<std::string> path = requestPath(head.target);
  if (path == "/health" && head.method == "GET") {
    // The health record never changes: encoded once.
    static const HttpReply health = jsonReply(Json{{"ok", true}, {"protocolVersion", 1}, {"version", KV_VERSION}});
    return health;
  }
  if (path != "/rpc" || head.method != "POST") return notFound();

  const std::string actor = head.actor.value_or("");
  if (actor != "human" && actor != "mcp")
    return jsonReply(errorEnvelope({"FORBIDDEN", "An explicit local actor is required", {}}));

  const RPCError invalid{"INVALID_REQUEST", "Invalid JSON request", {}};
  // Opened once the method is known to carry a secret: from then on until the reply is encoded,
  // every heap block this thread frees (the body, its copies in the decoder and the handler, the
  // reply's values) is zeroed first, and the stack the handler used is zeroed at the end.
  // Declared before everything of the call, so that it closes after all of it is gone. The
  // envelope's decoding copies nothing of the parameters but their text, which goes in the scope.
  std::optional<FreedMemoryWipe> wipeFreed;
  BodyRead body = readBody(kRequestBodyLimit);
  if (body.failed) {
    wipeCapacity(body.bytes);  // cut off: which method it meant is not known
    return jsonReply(errorEnvelope(invalid));
  }
  std::string method;
  RawJSON params;  // passed on as it stands, so that its numbers keep their literals
  Decoder d;
  d.field("method", &method).field("params", &params);
  if (d.decodeFirst(body.bytes)) {
    // Which method it meant is not known: what it carried goes as a secret would.
    wipeCapacity(body.bytes);
    wipeCapacity(params.text);
    return jsonReply(errorEnvelope(invalid));
  }
  const MethodInfo* row = findMethodInfo(method);
  if (row && row->secret) wipeFreed.emplace();

  const std::string client = head.client.value_or("").empty() ? "mcp" : *head.client;
  Result<Json> result = Call(actor, client, method, params.text);
  if (!result) return jsonReply(errorEnvelope(result.error().toRPC()));
  // The result is moved into the envelope: a chunk's base64 text is not copied.
  Json envelope = Json::object();
  envelope["result"] = std::move(*result);
  HttpReply reply = jsonReply(envelope);
  reply.secret = wipeFreed.has_value();
  if (row == &method::kUpdateShutdown) reply.afterFlush = [this] { signalUpdateShutdown(*this); };
  return reply;
}

}  // namespace kv
