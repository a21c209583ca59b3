// The per-user Unix socket: listening privately, checking peers, and dialling with checks.
#pragma once

#include "platform/fd.hpp"
#include "base/errors.hpp"

#include <sys/types.h>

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
// Connects to the user's socket after checking it and its folder; the server must run as us.
Result<UniqueFd> DialEndpoint(const std::string& path);

}  // namespace kv
