// The updater's build settings, the release a check found and the rules a release must meet
// before it is offered, downloaded or installed.
#pragma once

#include "desktop/src/updater_errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::desktop {

inline constexpr size_t kMaxPackageBytes = 268435456;  // 256 MiB
inline constexpr size_t kMaxSignatureBytes = 4096;

struct UpdaterConfig {
  std::string host;            // the update host's name (feed and packages, port 443)
  std::string publicKey;       // base64 of the release signer's minisign public-key file
  std::string caFile;          // test builds only: a CA file in place of the system's
  std::string currentVersion;  // the program's own version
  bool holdFirstCheck = false;  // tests only: the loop's first tick waits for release_first_update_check
};

// The build's settings (CMake cache values), the current version included.
UpdaterConfig buildUpdaterConfig();

// The release a check found: the feed's fields, once they have passed validateRelease, and the
// installer's arguments.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;                   // base64 of a minisign signature file
  std::vector<std::string> installerArgs;  // "/HMRESTART", "/D=<program folder>"
};

// The release's version, download address and signature length against the rules: a semantic
// version above ours without pre-release or build part, the exact package address on the update
// host, 1 to 4096 signature bytes.
std::optional<CommandError> validateRelease(const UpdaterConfig& config, std::string_view version,
                                            std::string_view downloadURL, size_t signatureBytes);

// The package against the release's signature (base64 of a minisign signature file) under the
// configured key; the trusted comment's "version:" field must name `version`.
std::optional<CommandError> verifyUpdateSignature(const UpdaterConfig& config, std::string_view package,
                                                  std::string_view signature, std::string_view version);

}  // namespace kv::desktop
