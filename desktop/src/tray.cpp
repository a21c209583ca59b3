/*
 * Turns one session.list exchange with the runtime into the tray's text. refresh_tray_sessions
 * checks for a running installation and for the user's socket path, sends the request and passes
 * the reply to tray_status_from_reply, which counts the open sessions. A failed step yields a
 * fixed text.
 */
#include "desktop/src/tray.hpp"

#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transport.hpp"

namespace kv::desktop {

std::string tray_status_from_reply(const Json& reply) {
  if (!reply.is_object()) return kTrayUnavailableText;
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) return kTrayUnavailableText;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_array()) return kTrayUnavailableText;
  size_t open = 0;
  for (const auto& s : *result) {
    // One malformed entry voids the whole count: an open session followed by {} gives the
    // unavailable text, not 1.
    if (!s.is_object()) return kTrayUnavailableText;
    auto status = s.find("status");
    if (status == s.end() || !status->is_string()) return kTrayUnavailableText;
    if (status->get_ref<const std::string&>() == "open") ++open;
  }
  return "SSH-сессии: " + std::to_string(open);
}

std::string refresh_tray_sessions(RuntimeService& rt) {
  // Asked first, so that no connection is made during an installation.
  if (rt.installing.load()) return kTrayInstallingText;
  if (verify_runtime_pipe(rt.pipe)) return kTrayUnavailableText;
  auto reply = runtime_http_request(rt.pipe, "POST", R"({"method":"session.list","params":{}})",
                                    kTrayRequestTimeoutSeconds);
  if (!reply) return kTrayUnavailableText;
  return tray_status_from_reply(*reply);
}

std::string tray_title(const std::string& status) { return std::string(kTrayInitialTitle) + " · " + status; }

}  // namespace kv::desktop
