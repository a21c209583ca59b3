// One run of the desktop program in its credential-keychain mode: posix_spawn with the single
// argument "--credential-keychain", in a process group of its own, the request on a pipe that is
// then closed, standard output into a boundedVaultOutput, standard error /dev/null, the runtime's
// environment and working folder, no other descriptor. At the time limit the whole group is
// killed; the process is always reaped before the run returns, and whatever is left of its group
// then is killed too.
#pragma once

#include "base/errors.hpp"
#include "base/secret_buffer.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kVaultHelperOutputBytes = 16384;

// The helper's standard output: at most 16,384 bytes, zeroed when it goes away.
class boundedVaultOutput {
 public:
  boundedVaultOutput() : buf_(kVaultHelperOutputBytes) {}
  // Appends all of `bytes` when the total stays within the bound; otherwise takes nothing, sets
  // `overflow` and fails with "keychain response limit".
  Result<size_t> Write(std::string_view bytes);
  std::string_view view() const { return buf_.view(); }
  bool overflow = false;

 private:
  SecretBuffer buf_;
};

struct VaultHelperRun {
  bool started = false;   // the program could be started
  bool timedOut = false;  // killed at the time limit, or because the service stops
  int exitStatus = -1;    // the exit status when it ended by itself, -1 otherwise
  bool failed() const { return !started || timedOut || exitStatus != 0; }
};

// Runs `path --credential-keychain` with `request` on standard input until it ends and its output
// is read, or `limit` passes. Reading stops at the first write that overflows `out`. `stopFd`, when
// not -1, becomes readable once the service stops: the run then ends as at its time limit.
VaultHelperRun runVaultHelper(const std::string& path, std::string_view request, std::chrono::milliseconds limit,
                              boundedVaultOutput& out, int stopFd = -1);

}  // namespace kv
