/*
 * Stores, fetches and deletes an account's vault key by running a helper program once per request
 * and exchanging one JSON object with it. Delete, Get and Set all go through call, which encodes
 * the request, runs the helper and sorts the outcome into a key, no key or an error. The remaining
 * functions find the helper from the executable's own location and yield no provider when it is
 * not there.
 */
#include "src/vault_keychain.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "src/heap_wipe.hpp"
#include "src/vault_crypto.hpp"
#include "src/vault_helper_process.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace kv {
namespace {

// Every failure of call carries this one code; only the message tells them apart.
RPCError unavailable(const char* message) { return {code::CLOUD_VAULT_UNAVAILABLE, message, std::nullopt}; }

constexpr const char* kNoValidResponse = "System credential storage did not return a valid response";
constexpr const char* kLocked = "Unlock system credential storage to use saved credentials";
constexpr const char* kNotSaved = "System credential storage did not save the vault key";
constexpr const char* kInvalidKey = "The saved vault key is invalid";

// "binaries" under Unicode simple case folding: ASCII letters in either case, and U+017F (long s),
// which folds to "s".
bool isBinariesFolder(std::string_view name) {
  // Setting bit 0x20 lowers an ASCII capital: 'B' (0x42) becomes 'b' (0x62). The long s takes two
  // bytes, so i may end at 9 instead of 8; "binaries2" fails because i stops at 8 of 9.
  constexpr std::string_view want = "binaries";
  size_t i = 0;
  for (char w : want) {
    if (i < name.size() && (name[i] | 0x20) == w) {
      ++i;
    } else if (w == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// On a "get", value holds the key's text, hence the wipe. A reply without "ok" leaves it false,
// which a "set" or "delete" treats as not saved.
struct KeychainResponse {
  std::string value;
  bool ok = false;
  std::string error;
  ~KeychainResponse() { wipeCapacity(value); }
};

// Exactly one JSON object, white space around it allowed; keys matched as request parameters
// are (unknown ones ignored).
bool decodeResponse(std::string_view text, KeychainResponse& r) {
  // Looking at the first character refuses null, arrays and bare values before the decoder sees
  // them.
  JsonReader probe(text);
  if (probe.peek() != '{') return false;
  Decoder d;
  d.field("value", &r.value).field("ok", &r.ok).field("error", &r.error);
  return !d.decode(text);
}

}  // namespace

Result<std::optional<SecretBuffer>> nativeVaultKeychain::call(std::string_view action, const std::string& account,
                                                              std::string_view key) {
  // Every heap block freed on this thread from here on (copies of the key's text among them) is
  // zeroed first.
  FreedMemoryWipe wipeFreed;
  std::optional<std::string> request;
  {
    // The inner scope ends the JSON object before the helper runs, so its copy of the key is
    // freed, and zeroed, without waiting for the answer.
    Json r;
    r["account"] = account;
    r["action"] = action;
    if (action == "set") r["value"] = base64URLEncode(key);
    request = encodeJSON(r);
  }
  if (!request) return unavailable("System credential storage is unavailable");
  struct Wipe {
    std::string& s;
    ~Wipe() { wipeCapacity(s); }
  } wipeRequest{*request};

  const auto limit = action == "get" ? kKeychainGetLimit : kKeychainChangeLimit;
  boundedVaultOutput out;
  const VaultHelperRun run = runVaultHelper(path, *request, limit, out, stopFd);
  // An overflowing output was cut short, so what was kept is not parsed.
  if (out.overflow) return unavailable(kNoValidResponse);
  KeychainResponse reply;
  if (!decodeResponse(out.view(), reply)) return unavailable(kNoValidResponse);
  // This comes before the test of the exit status, so a helper that reports a missing key and
  // exits with a failure still means "none saved". For other actions the same code ends as
  // kLocked.
  if (reply.error == "KEYCHAIN_NOT_FOUND" && action == "get") return std::optional<SecretBuffer>();
  if (run.failed() || !reply.error.empty()) return unavailable(kLocked);
  if (action != "get") {
    if (!reply.ok) return unavailable(kNotSaved);
    return std::optional<SecretBuffer>();
  }
  // The value must decode to 32 bytes; an empty or shorter one is an error, not a missing key.
  auto bytes = vaultDecode(reply.value, kVaultKeyBytes);
  if (!bytes) return unavailable(kInvalidKey);
  auto saved = SecretBuffer::of(*bytes);
  wipeCapacity(*bytes);
  return std::optional<SecretBuffer>(std::move(saved));
}

// A successful "delete" or "set" yields an empty optional, so only the error matters to Delete and
// Set.
Err nativeVaultKeychain::Delete(const std::string& account) {
  auto r = call("delete", account, {});
  if (!r) return r.error();
  return std::nullopt;
}

Result<std::optional<SecretBuffer>> nativeVaultKeychain::Get(const std::string& account) {
  return call("get", account, {});
}

Err nativeVaultKeychain::Set(const std::string& account, std::string_view key) {
  auto r = call("set", account, key);
  if (!r) return r.error();
  return std::nullopt;
}

// "/opt/app/binaries/run" gives "/opt/app/kestrelvane-desktop"; a bare "run" has no folder name
// and gives "".
std::string vaultHelperPath(const std::string& executable) {
  const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  if (!isBinariesFolder(folder.filename().string())) return "";
  return (folder.parent_path() / kKeychainProgram).string();
}

std::shared_ptr<nativeVaultKeychain> vaultKeychainFor(const std::string& executable, int stopFd) {
  char resolved[PATH_MAX];
  // Links must be resolved first: /proc/self/exe taken literally lies in a folder called "self"
  // and would never match.
  if (!realpath(executable.c_str(), resolved)) return nullptr;
  std::string helper = vaultHelperPath(resolved);
  struct stat st {};
  if (helper.empty() || stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_shared<nativeVaultKeychain>(std::move(helper), stopFd);
}

std::shared_ptr<VaultKeyProvider> defaultVaultKeyProvider(int stopFd) {
  return vaultKeychainFor("/proc/self/exe", stopFd);
}

}  // namespace kv
