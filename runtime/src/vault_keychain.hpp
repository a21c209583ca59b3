// Where the vault key of an account is kept across restarts: the user's Secret Service, reached
// through the desktop program's credential-keychain mode (docs/keychain-exchange.md), one
// short-lived process per request.
#pragma once

#include "base/errors.hpp"
#include "base/secret_buffer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The whole exchange, from the start of the process to the end of its output.
inline constexpr std::chrono::milliseconds kKeychainGetLimit{10'000};
inline constexpr std::chrono::milliseconds kKeychainChangeLimit{120'000};
inline constexpr std::string_view kKeychainProgram = "kestrelvane-desktop";

class VaultKeyProvider {
 public:
  virtual ~VaultKeyProvider() = default;
  virtual Err Delete(const std::string& account) = 0;
  // The saved key, or none when no key is saved. It belongs to the caller.
  virtual Result<std::optional<SecretBuffer>> Get(const std::string& account) = 0;
  virtual Err Set(const std::string& account, std::string_view key) = 0;
};

// The provider that runs the desktop program at `path`. A plain value.
class nativeVaultKeychain final : public VaultKeyProvider {
 public:
  explicit nativeVaultKeychain(std::string p, int stop = -1) : path(std::move(p)), stopFd(stop) {}
  Err Delete(const std::string& account) override;
  Result<std::optional<SecretBuffer>> Get(const std::string& account) override;
  Err Set(const std::string& account, std::string_view key) override;

  // One request: "get", "set" (with `key`) or "delete". The key bytes for a "get" that found one.
  Result<std::optional<SecretBuffer>> call(std::string_view action, const std::string& account, std::string_view key);

  std::string path;
  // Readable once the service stops (-1: never): a helper still running is then ended and
  // answered as one that reached its time limit, so that stopping never waits for it.
  int stopFd = -1;
};

// The folder of the executable must be called "binaries" (any letter case); the program is
// "kestrelvane-desktop" in that folder's parent. Empty for any other place.
std::string vaultHelperPath(const std::string& executable);

// The provider for a runtime at `executable`: links resolved, the helper's place found, and the
// helper a regular file there (links followed). None otherwise. `stopFd` as in nativeVaultKeychain.
std::shared_ptr<nativeVaultKeychain> vaultKeychainFor(const std::string& executable, int stopFd = -1);

// The provider of the running executable (/proc/self/exe), or none.
std::shared_ptr<VaultKeyProvider> defaultVaultKeyProvider(int stopFd = -1);

}  // namespace kv
