// The per-user Unix socket: listening privately, checking peers, and dialling with checks.
#pragma once

#include "platform/checked.hpp"
#include "platform/fd.hpp"
#include "base/errors.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace kv {

struct Listener {
  UniqueFd fd;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Validates the path, makes sure its folder is the user's private folder, and binds a socket of
// mode 0600 there. A stale socket file is replaced; a live one is refused.
Result<Listener> Listen(const std::string& path);
// Removes the socket file, but only while it is still the one this listener bound.
void CleanupEndpoint(const Listener& l);
// The uid of the process at the other end of a connected Unix socket, or -1.
long peerUID(int fd);

// Which check of a dial failed. Clients word these their own way (the desktop and the MCP
// server say different things); the error's text is the default wording.
enum class DialCheck {
  kNone,
  kEndpoint,         // the path is not the user's socket name (ValidateEndpoint's texts)
  kNoSocket,         // no socket folder, no socket, or a socket file no server listens on
  kNotPrivate,       // the folder or the socket is not the user's own, or not of its kind
  kOtherUserAccess,  // group or other permission bits, or an access ACL naming someone else
  kPeerUID,          // the listening process runs as another user
  kTimeout,          // the deadline passed (the server's backlog stayed full)
  kSystem,           // any other system error
};
// The dial's outcome. Besides the failed check, a refusal says whether it was the socket's folder
// that broke the rule (a folder open to others and a socket open to others are both
// kOtherUserAccess), and a kSystem failure keeps its errno, for clients that word these apart.
struct DialResult : Checked<UniqueFd, DialCheck> {
  bool inFolder = false;
  int errnum = 0;

  DialResult() = default;
  DialResult(Checked<UniqueFd, DialCheck>&& c) : Checked(std::move(c)) {}  // NOLINT: implicit by design
};

inline constexpr auto kDialTimeout = std::chrono::seconds(5);
inline constexpr auto kDialRetryInterval = std::chrono::milliseconds(5);

// Connects to the user's socket: ValidateEndpoint, then DialPrivateSocket.
DialResult DialEndpoint(const std::string& path, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds busyRetry = kDialRetryInterval);
DialResult DialEndpoint(const std::string& path, std::chrono::milliseconds timeout = kDialTimeout);
// Connects to a socket in a private folder of the user's: the folder is a real folder owned by
// the user with no group or other access, the socket is the user's with mode bits for the owner
// only and no extended ACL, and the server behind it runs as the user. A full backlog is retried
// every `busyRetry` until the deadline. The returned socket is blocking.
DialResult DialPrivateSocket(const std::string& path, std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds busyRetry = kDialRetryInterval);

}  // namespace kv
