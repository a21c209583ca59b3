/*
 * Runs a Server and its HTTP front end inside the test process, with the accept loop on a thread
 * of its own. Requests go from the listener through HttpServer to the Server's handler, and the
 * destructor takes these apart in the opposite direction.
 */
#include "support/in_process_runtime.hpp"

#include "platform/unix_socket.hpp"
#include "src/http_server.hpp"
#include "src/server.hpp"
#include "support/process.hpp"
#include "support/server_access.hpp"

#include <optional>
#include <thread>

namespace kvtest {

struct InProcessRuntime::State {
  std::unique_ptr<kv::Server> server;
  std::unique_ptr<kv::HttpServer> http;
  std::optional<kv::Listener> listener;
  std::thread serving;
};

InProcessRuntime::InProcessRuntime(const std::string& dataDir, const kv::TransferTimes& times)
    : state_(std::make_unique<State>()) {
  auto server = kv::Server::NewWithVaultKeyProvider(dataDir, nullptr);
  if (!server) return;
  state_->server = std::move(*server);
  // The times are set before the serving thread starts, so no request can run with the old ones.
  kv::ServerTestAccess::setTransferTimes(*state_->server, times);
  kv::Server* srv = state_->server.get();
  state_->http = std::make_unique<kv::HttpServer>(
      [srv](const kv::HttpRequestHead& h, const kv::BodyReader& b) { return srv->ServeHTTP(h, b); });
  auto listener = kv::Listen(testSocket("ip"));
  if (!listener) return;
  state_->listener = std::move(*listener);
  State* st = state_.get();
  st->serving = std::thread([st] { st->http->Serve(st->listener->fd.get()); });
  // This is set last, so an early return above leaves the path empty.
  socket_ = st->listener->path;
}

InProcessRuntime::~InProcessRuntime() {
  // The order matters: the accept loop ends first, open connections then get up to 5 seconds, and
  // only after that is the Server closed, because their handlers call into it. The checks cover a
  // constructor that returned early.
  if (state_->http) state_->http->Shutdown();
  if (state_->serving.joinable()) state_->serving.join();
  if (state_->http) state_->http->WaitForConnections(std::chrono::seconds(5));
  if (state_->server) state_->server->Close();
  if (state_->listener) kv::CleanupEndpoint(*state_->listener);
}

}  // namespace kvtest
