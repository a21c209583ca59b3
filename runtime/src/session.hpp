// An interactive SSH terminal on a saved connection: the authenticated connection, one shell
// channel with a pseudo-terminal, and the ring that keeps the terminal's recent output.
#pragma once

#include "base/actor.hpp"
#include "base/buffer.hpp"
#include "base/private_values.hpp"
#include "src/signal.hpp"
#include "src/ssh_engine.hpp"
#include "src/catalog_types.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kv {

inline constexpr size_t kSessionRingBytes = 2 * 1024 * 1024;
inline constexpr auto kChannelTimeout = std::chrono::seconds(12);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The session's own lock: taken after the server's `mu` when both are needed.
  mutable std::mutex mu;
  SessionInfo info;            // mu
  Connection conn;             // set once at open
  std::shared_ptr<SshConnection> client;  // set once at open
  std::shared_ptr<SshChannel> shell;      // set once at open
  byteRing output;             // mu
  PrivateValues privateValues; // mu: the private values of the user's runbook runs, never shown to an agent
  std::mutex inputMu;          // serialises terminal writes; held for the whole of one write
  bool writing = false;        // mu
  std::mutex metricMu;         // one read-only collector at a time
  std::string activeOperation; // mu
  uint64_t closedOrder = 0;    // the server's mu and this mu

  // A copy of the public record, taken under the session's lock.
  SessionInfo snapshot() const;
  // Appends terminal output to the ring (2 MiB kept).
  void Write(std::string_view bytes);
  // session.read: output from the cursor on, for this actor.
  Result<Json> readForActor(int64_t cursor, Actor actor, const std::string& client);

  // A new session channel on this session's connection, one negotiation at a time, within one
  // 12-second budget for waiting and negotiating together. `cancel` aborts the wait. With a sink,
  // all output of the channel goes to it. The caller owns and closes the channel.
  Result<std::shared_ptr<SshChannel>> newChannel(OneShot& cancel, std::shared_ptr<ChannelSink> sink = nullptr);

 private:
  // The channel gate: one token, returned by the negotiating task when its attempt ends.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateFree_ = true;
  friend struct ChannelGateReturn;
};

using SessionPtr = std::shared_ptr<Session>;

// Read permission of a non-human actor: policy not "denied" and reading allowed.
Err canRead(const Session& s, Actor actor);

}  // namespace kv
