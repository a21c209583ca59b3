// SSH login: credentials, TCP dial, handshake, host-key trust and authentication under fixed
// time limits. Every SSH connection of the service is made here.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_engine.hpp"
#include "src/catalog_types.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace kv {

inline constexpr auto kDialTimeout = std::chrono::seconds(12);
// Covers the handshake, the host-key check and the authentication together.
inline constexpr auto kLoginTimeout = std::chrono::seconds(15);
inline constexpr size_t kMaxPrivateKeyBytes = 1024 * 1024;

struct VerifiedClient {
  std::shared_ptr<SshConnection> client;  // the caller closes it
  std::string fingerprint;                // "SHA256:..." of the server's host key
};

// Logs in to the saved connection with `auth`, trusting the host through known_hosts (under
// hostMu), the credentials' bound fingerprint, or `trustFingerprint` for a host not yet recorded.
Result<VerifiedClient> connectVerified(const std::string& trustFingerprint, const Connection& conn, const Auth& auth,
                                       std::mutex& hostMu, const std::string& knownHostsPath);

}  // namespace kv
