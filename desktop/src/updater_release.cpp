/*
 * Decides whether a release may be used, in two independent checks that return nullopt for a pass
 * and an error otherwise. validateRelease judges what the feed says (version, address, signature
 * length) and needs no package; verifyUpdateSignature judges the package bytes and ties them to
 * the version. The install job runs both again just before it writes the installer.
 */
#include "desktop/src/updater_release.hpp"

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/updater_minisign.hpp"
#include "desktop/src/updater_semver.hpp"

#ifndef KV_UPDATE_HOST
#define KV_UPDATE_HOST "updates.harrowmerle.com"
#endif
#ifndef KV_UPDATE_PUBLIC_KEY
#define KV_UPDATE_PUBLIC_KEY ""
#endif

namespace kv::desktop {

UpdaterConfig buildUpdaterConfig() { return {KV_UPDATE_HOST, KV_UPDATE_PUBLIC_KEY, "", kDesktopVersion}; }

std::optional<CommandError> validateRelease(const UpdaterConfig& config, std::string_view version,
                                            std::string_view downloadURL, size_t signatureBytes) {
  auto parsed = parseSemVer(version);
  if (!parsed) return update_error::kVersionInvalid;
  auto current = parseSemVer(config.currentVersion);
  // Equal versions are refused as well as older ones. If our own version cannot be parsed, nothing
  // counts as newer.
  if (!current || !parsed->pre.empty() || !parsed->build.empty() || compareSemVer(*parsed, *current) <= 0)
    return update_error::kNotNewerStable;

  std::string file = "Kestrelvane_" + std::string(version) + "_x64-setup.exe";
  // Version 1.4.0 must come from /downloads/v/1.4.0/Kestrelvane_1.4.0_x64-setup.exe.
  std::string path = "/downloads/v/" + std::string(version) + "/" + file;
  auto url = parseURL(downloadURL);
  // An explicit port 443 passes, but a bare colon after the host does not. The search for '?'
  // catches an empty query, which leaves rawQuery empty.
  if (!url || url->scheme != "https" || url->hostname() != config.host || url->host.starts_with("[") ||
      (!url->port().empty() && url->port() != "443") || (url->host.ends_with(":") && url->port().empty()) ||
      url->hasUser || !url->rawQuery.empty() || downloadURL.find('?') != std::string_view::npos ||
      url->hasFragment || url->path != path)
    return update_error::kURL;

  if (signatureBytes < 1 || signatureBytes > kMaxSignatureBytes) return update_error::kSignatureMissing;
  return std::nullopt;
}

std::optional<CommandError> verifyUpdateSignature(const UpdaterConfig& config, std::string_view package,
                                                  std::string_view signature, std::string_view version) {
  // The size limits come first, so oversized input is neither decoded nor hashed.
  if (package.empty() || package.size() > kMaxPackageBytes || signature.size() > kMaxSignatureBytes)
    return update_error::kSignatureFailed;
  auto keyFile = base64Decode(config.publicKey);
  auto sigFile = base64Decode(signature);
  if (!keyFile || !sigFile) return update_error::kSignatureFailed;
  auto trusted = minisignVerify(package, *keyFile, *sigFile);
  if (!trusted) return update_error::kSignatureFailed;
  auto signedVersion = findVersionLine(*trusted);
  if (!signedVersion) return update_error::kSignatureFailed;
  auto a = parseSemVer(*signedVersion), b = parseSemVer(version);
  // The versions are compared as parsed values. Without this, an older package with a genuine
  // signature could pass under a newer number.
  if (!a || !b || !(*a == *b)) return update_error::kSignatureFailed;
  return std::nullopt;
}

}  // namespace kv::desktop
