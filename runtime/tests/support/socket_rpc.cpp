#include "support/socket_rpc.hpp"

#include "platform/socket_http.hpp"
#include "platform/unix_socket.hpp"

namespace kvtest {

kv::Result<std::string> socketRPC(const std::string& socket, const std::string& body, const std::string& actor,
                                  const std::string& client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  auto dialed = kv::DialPrivateSocket(socket, deadline);
  if (!dialed) return kv::Error::plain("dial: " + dialed.error->text());
  std::string fields = "Host: localhost\r\nContent-Type: application/json\r\n";
  if (!actor.empty()) fields += "X-Pelkin-Actor: " + actor + "\r\n";
  if (!client.empty()) fields += "X-Pelkin-Client: " + client + "\r\n";
  auto r = kv::exchangeHTTP(dialed.value.get(),
                            {.method = "POST", .target = "/rpc", .fields = fields, .body = body, .close = true},
                            kv::HttpLimits{}, deadline);
  if (!r.ok()) return kv::Error::plain("exchange failed: " + r.detail);
  return std::move(r.body);
}

}  // namespace kvtest
