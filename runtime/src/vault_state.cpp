// The vault store: the local file of the signed-in account, its load with the saved
// key, its save, sign-out's switch-off and the wipe at shutdown. Every function here but closeVault
// runs with cloudMu held.
#include "src/vault_state.hpp"

#include "src/cloud_state.hpp"

#include "base/wipe.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/vault_keychain.hpp"

namespace kv {
namespace {

RPCError storage(const char* message) { return {code::CLOUD_VAULT_STORAGE, message, std::nullopt}; }

// The file's text, wiped when the read is over.
struct VaultFileText {
  Checked<std::string, FileCheck> file;
  ~VaultFileText() { wipeString(file.value); }
};

// The read of both loaders: kNone, kMissing, or the check that failed. The vault file is never
// read through a link.
void readVaultFile(const std::string& path, VaultFileText& out) {
  out.file = readLocalFile(path, FileReadRule{kVaultFileBytes, false, false});
}

std::string vaultPath(const std::string& dataDir, const std::string& account) {
  return dataDir + "/" + vaultFileName(account);
}

}  // namespace

Err saveVault(const std::string& dataDir, const credentialVault& v) {
  auto text = encodeVaultCache(v);
  if (!text || text->size() > kVaultFileBytes) return storage("Encrypted local vault exceeds storage limits");
  Err written = atomicJSONBytes(vaultPath(dataDir, v.account), *text);
  if (written) return storage("Could not save encrypted credentials");
  return std::nullopt;
}

Err ensureVault(VaultState& state, CloudState& cloud, const std::string& dataDir) {
  if (!cloudConnectedLocked(cloud)) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  const std::string account = cloud.account.user->id;
  std::shared_ptr<credentialVault>& vault = state.loaded;
  if (vault && vault->account == account) return std::nullopt;
  if (vault) vault->lock();  // another account's vault

  auto next = std::make_shared<credentialVault>();
  next->account = account;
  const std::string path = vaultPath(dataDir, account);
  VaultFileText text;
  readVaultFile(path, text);
  if (text.file.failed != FileCheck::kMissing) {
    switch (text.file.failed) {
      case FileCheck::kNone:
      case FileCheck::kTooLarge:
        break;
      case FileCheck::kNotRegular:
        return storage("Invalid encrypted local vault file");
      default:
        return storage("Cannot read encrypted local vault");
    }
    const bool protectFailed = protectPath(path, false).has_value();
    credentialVault read;
    if (text.file.failed == FileCheck::kTooLarge || !decodeVaultCacheStrict(text.file.value, read) ||
        read.version != 1 || read.account != account || read.revision < 0 || read.revision > kCloudMaxRevision)
      return storage("Invalid encrypted local vault");
    if (read.current)
      if (auto err = validateVaultEnvelope(*read.current)) return err;
    if (read.base) {
      if (auto err = validateVaultEnvelope(*read.base)) return err;
      if (!read.current || !sameIdentity(*read.base, *read.current)) return storage("Local vault identity changed");
    }
    if (protectFailed) return storage("Cannot protect encrypted local vault");
    next->enabled = read.enabled;
    next->revision = read.revision;
    next->lastSyncAt = std::move(read.lastSyncAt);
    next->current = std::move(read.current);
    next->base = std::move(read.base);
  }

  // No provider yet: the default is looked for again at every load.
  // The stop of the service also ends a helper that waits for an answer nobody gives (an unlock
  // prompt of the credential store): Close needs cloudMu, which the waiting method holds.
  std::shared_ptr<VaultKeyProvider>& provider = state.provider;
  if (!provider) provider = defaultVaultKeyProvider(cloud.backgroundStop.fd());
  if (next->current && provider) {
    auto saved = provider->Get(account);
    if (saved && *saved && (*saved)->size() == kVaultKeyBytes) {
      next->hasSavedKey = true;
      next->key = VaultKey::of((*saved)->view());
      auto records = vaultOpen(account, next->key.view(), *next->current);
      Result<std::vector<vaultRecord>> baseRecords = std::vector<vaultRecord>{};
      if (records && next->base) baseRecords = vaultOpen(account, next->key.view(), *next->base);
      if (records && baseRecords) {
        next->records = std::move(*records);
        next->baseRecords = std::move(*baseRecords);
      } else {
        // A saved key that does not open this vault: it loads locked, without an error.
        next->lock();
        next->hasSavedKey = false;
      }
    }
    // Whatever Get returned is a SecretBuffer, zeroed as it goes.
  }
  next->remoteExists = next->current.has_value();
  vault = std::move(next);
  return std::nullopt;
}

Err clearVaultAccount(VaultState& state, const CloudState& cloud, const std::string& dataDir) {
  if (state.loaded) {
    std::shared_ptr<credentialVault> v = std::move(state.loaded);
    v->enabled = false;
    v->lock();
    return saveVault(dataDir, *v);  // the vault is dropped whatever the save gives
  }
  if (!cloud.account.user) return std::nullopt;
  const std::string path = vaultPath(dataDir, cloud.account.user->id);
  VaultFileText text;
  readVaultFile(path, text);
  switch (text.file.failed) {
    case FileCheck::kMissing:
      return std::nullopt;
    case FileCheck::kNone:
    case FileCheck::kTooLarge:
      break;
    case FileCheck::kNotRegular:
      return storage("Invalid encrypted local vault file");
    default:
      return storage("Cannot disable the saved credential synchronization mode");
  }
  credentialVault read;
  if (text.file.failed == FileCheck::kTooLarge || !decodeVaultCacheLenient(text.file.value, read) ||
      read.version != 1 || read.account != cloud.account.user->id)
    return storage("Invalid encrypted local vault");
  read.enabled = false;
  return saveVault(dataDir, read);
}

void closeVault(VaultState& state, CloudState& cloud) {
  std::lock_guard<std::mutex> lk(cloud.mu);
  std::shared_ptr<credentialVault>& vault = state.loaded;
  if (!vault) return;
  vault->key.wipe();
  vault.reset();
}

}  // namespace kv
