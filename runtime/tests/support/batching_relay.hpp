// A TCP relay in front of a test server that hands the client everything the server sends in a
// burst at once: the server's bytes are held until it has been quiet for a while, then written in
// one piece, so that the client reads a request's answer together with all that followed it.
#pragma once

#include "support/ssh_peer.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kvtest {

class BatchingRelay {
 public:
  // Listens on 127.0.0.1 (a free port) for one client, relayed to host:port.
  BatchingRelay(const std::string& host, int port, std::chrono::milliseconds quiet);
  ~BatchingRelay();
  BatchingRelay(const BatchingRelay&) = delete;
  BatchingRelay& operator=(const BatchingRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  void run();

  std::string host_;
  int targetPort_;
  std::chrono::milliseconds quiet_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::string error_;
  std::thread thread_;
};

// The same server as `peer`, reached through a relay's port.
struct RelayedPeer : SshPeer {
  RelayedPeer(const SshPeer& peer, int relayPort) : SshPeer(peer) { port = relayPort; }
};

}  // namespace kvtest
