// The six cloud.vault.* methods: each holds cloudMu for the whole call.
#include "src/vault_rpc.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/cloud_state.hpp"
#include "src/method_rows.hpp"
#include "src/vault_keychain.hpp"
#include "src/vault_state.hpp"
#include "src/vault_sync.hpp"

#include <algorithm>

namespace kv {
namespace {

struct VaultParams {
  std::string password;
  bool enabled = false;
  ~VaultParams() { wipeString(password); }
};

RPCError vaultError(const char* code, const char* message) { return {code, message, std::nullopt}; }

Err refreshVaultExists(const CloudReach& r) {
  std::shared_ptr<credentialVault> v = r.state<VaultState>().loaded;
  if (v->current) return std::nullopt;  // answered without the network
  auto remote = getRemoteVault(r);
  if (!remote) return remote.error();
  v->remoteExists = remote->envelope.has_value();
  return std::nullopt;
}

Err lockVault(const CloudReach& r) {
  VaultKeyProvider* provider = r.state<VaultState>().provider.get();
  if (!provider) return vaultError(code::CLOUD_VAULT_UNAVAILABLE, "System credential storage is unavailable");
  std::shared_ptr<credentialVault> v = r.state<VaultState>().loaded;
  Err deleted = provider->Delete(v->account);
  // Locking was asked for: key and records leave memory even when the saved key could not be
  // deleted. Only the saved state (the flags and the file) then stays as it was.
  v->lock();
  if (deleted) return deleted;
  v->enabled = false;
  v->hasSavedKey = false;
  return saveVault(r.services().dataDirectory(), *v);
}

Err configureVault(const CloudReach& r, bool enabled) {
  std::shared_ptr<credentialVault> v = r.state<VaultState>().loaded;
  if (enabled && (!v->unlocked() || !v->current || v->lastSyncAt.empty()))
    return vaultError(code::CLOUD_VAULT_LOCKED, "Unlock and synchronize the credential vault first");
  const bool previous = v->enabled;
  v->enabled = enabled;
  if (auto err = saveVault(r.services().dataDirectory(), *v)) {
    v->enabled = previous;
    return err;
  }
  return std::nullopt;
}

// cloud.vault.enable (`create`) and cloud.vault.unlock: both join the service's vault when it has
// one; enable otherwise makes a new one. Ends unlocked, synchronised, enabled, its key saved.
Err openVaultWithPassword(const VaultSyncReach& r, bool create, const std::string& password) {
  VaultKeyProvider* provider = r.state<VaultState>().provider.get();
  if (!provider)
    return vaultError(code::CLOUD_VAULT_UNAVAILABLE, "System credential storage is unavailable in this application");
  std::shared_ptr<credentialVault> v = r.state<VaultState>().loaded;
  const std::string account = v->account;
  auto remote = getRemoteVault(r);
  if (!remote) return remote.error();
  if (remote->revision < v->revision)
    return vaultError(code::CLOUD_VAULT_CONFLICT,
                      "Cloud returned an older credential vault; local credentials were preserved");

  vaultEnvelope identity;
  identity.version = 1;
  if (remote->envelope) {
    identity.vaultId = remote->envelope->vaultId;
    identity.salt = remote->envelope->salt;
  } else if (v->current && v->revision == 0 && !v->base && !v->unlocked()) {
    // A locked local vault that never reached the service (its first upload failed) is opened
    // under its own identity; otherwise it could never be opened again.
    identity.vaultId = v->current->vaultId;
    identity.salt = v->current->salt;
  } else if (!create) {
    return vaultError(code::CLOUD_VAULT_LOCKED, "Create a credential vault first");
  } else {
    auto id = vaultRandom(kVaultIdBytes);
    if (!id) return id.error();
    auto salt = vaultRandom(kVaultSaltBytes);
    if (!salt) return salt.error();
    identity.vaultId = std::move(*id);
    identity.salt = std::move(*salt);
  }

  auto derived = vaultPasswordKey(password, identity.salt);  // zeroed when it goes away
  if (!derived) return derived.error();
  const std::string_view key = derived->view();

  std::vector<vaultRecord> theirs;
  if (remote->envelope) {
    auto opened = vaultOpen(account, key, *remote->envelope);
    if (!opened) return opened.error();
    theirs = std::move(*opened);
  }
  // Once the service's envelope opened under this key the password is right: a local envelope of
  // the same vault that does not open was changed on this device (the file is left as it is).
  auto openLocal = [&](const vaultEnvelope& e) -> Result<std::vector<vaultRecord>> {
    auto opened = vaultOpen(account, key, e);
    if (!opened && remote->envelope && opened.error().hasCode(code::CLOUD_VAULT_PASSWORD))
      return vaultError(code::CLOUD_VAULT_STORAGE, "Invalid encrypted local vault");
    return opened;
  };
  std::vector<vaultRecord> mine, agreed;
  if (v->current && sameIdentity(*v->current, identity)) {
    auto opened = openLocal(*v->current);
    if (!opened) return opened.error();
    mine = std::move(*opened);
    if (v->base) {
      auto openedBase = openLocal(*v->base);
      if (!openedBase) return openedBase.error();
      agreed = std::move(*openedBase);
    }
  } else if (v->current) {
    if (v->revision != 0 || v->base || !v->unlocked())
      return vaultError(code::CLOUD_VAULT_CONFLICT, "The encrypted vault identity changed");
    mine = v->records;
  } else {
    mine = theirs;
    agreed = theirs;
  }
  auto merged = mergeVaultRecords(agreed, mine, theirs);
  if (!merged) return merged.error();
  auto imported = importVaultKeys(r, *merged);
  if (!imported) return imported.error();
  auto sealed = vaultSeal(account, key, *imported, identity);
  if (!sealed) return sealed.error();
  if (auto err = provider->Set(account, key)) return err;

  auto next = std::make_shared<credentialVault>();
  next->account = account;
  next->revision = remote->revision;
  next->current = std::move(*sealed);
  next->base = remote->envelope;
  next->key = VaultKey::of(key);
  next->records = std::move(*imported);
  std::sort(next->records.begin(), next->records.end(),
            [](const vaultRecord& a, const vaultRecord& b) { return a.connectionId < b.connectionId; });
  next->baseRecords = std::move(theirs);
  next->remoteExists = remote->envelope.has_value();
  next->hasSavedKey = true;
  if (auto err = saveVault(r.services().dataDirectory(), *next)) return err;
  v->key.wipe();
  r.state<VaultState>().loaded = next;

  if (auto err = syncVault(r)) return err;  // stays installed, unlocked and not enabled
  next->enabled = true;
  if (auto err = saveVault(r.services().dataDirectory(), *next)) {
    next->enabled = false;
    return err;
  }
  return std::nullopt;
}

// The preamble and the reply every vault method shares: cloudMu for the whole call, the signed-in
// account's vault loaded before the parameters are read, the vault's status after the action.
// `R` is what the row reaches: the account and the vault, and for the rows that import the saved
// connections' key files, the catalogue too.
template <class R, class Action>
Result<Json> vaultCall(ReachCall<R>& c, const Action& action) {
  const R& r = c.reach;
  VaultState& vault = r.template state<VaultState>();
  std::lock_guard<std::mutex> lk(r.template lock<CloudState>());
  if (auto err = ensureVault(vault, r.template state<CloudState>(), c.services.dataDirectory())) return *err;
  VaultParams p;
  Decoder d;
  d.field("password", &p.password).field("enabled", &p.enabled);
  if (auto err = d.decode(c.params)) return *err;
  if (Err failed = action(r, p)) return *failed;
  if (!vault.loaded) return cloudFailure(code::CLOUD_AUTH_REQUIRED, "Sign in to Harrowmerle Cloud");
  return vaultStatusJson(*vault.loaded, vault.provider != nullptr);
}

using VaultCall = ReachCall<CloudReach>;
using VaultSyncCall = ReachCall<VaultSyncReach>;

Result<Json> vaultStatus(VaultCall& c) {
  return vaultCall(c, [](const CloudReach& r, const VaultParams&) { return refreshVaultExists(r); });
}
Result<Json> vaultEnable(VaultSyncCall& c) {
  return vaultCall(c, [](const VaultSyncReach& r, const VaultParams& p) {
    return openVaultWithPassword(r, true, p.password);
  });
}
Result<Json> vaultUnlock(VaultSyncCall& c) {
  return vaultCall(c, [](const VaultSyncReach& r, const VaultParams& p) {
    return openVaultWithPassword(r, false, p.password);
  });
}
Result<Json> vaultLock(VaultCall& c) {
  return vaultCall(c, [](const CloudReach& r, const VaultParams&) { return lockVault(r); });
}
Result<Json> vaultSync(VaultSyncCall& c) {
  return vaultCall(c, [](const VaultSyncReach& r, const VaultParams&) -> Err {
    if (!r.state<VaultState>().loaded->enabled)
      return vaultError(code::CLOUD_VAULT_DISABLED, "Credential synchronization is disabled on this device");
    return syncVault(r);
  });
}
Result<Json> vaultConfigure(VaultCall& c) {
  return vaultCall(c, [](const CloudReach& r, const VaultParams& p) { return configureVault(r, p.enabled); });
}

// Every row reaches the cloud account beside the vault (under the same cloudMu): the preamble
// loads the vault of the account signed in, and where a row asks the service, a refused token
// signs it out. Enable, unlock and sync reach the catalogue too: the saved connections' key files
// join the vault's records.
const MethodRow kRows[] = {
    {method::kCloudVaultStatus, reachRow<CloudReach, vaultStatus>},
    {method::kCloudVaultEnable, reachRow<VaultSyncReach, vaultEnable>},
    {method::kCloudVaultUnlock, reachRow<VaultSyncReach, vaultUnlock>},
    {method::kCloudVaultLock, reachRow<CloudReach, vaultLock>},
    {method::kCloudVaultSync, reachRow<VaultSyncReach, vaultSync>},
    {method::kCloudVaultConfigure, reachRow<CloudReach, vaultConfigure>},
};

// A name under cloud.vault. that is no row: the shared preamble, then METHOD_NOT_FOUND.
Result<Json> vaultUnknown(VaultCall& c) {
  return vaultCall(c, [](const CloudReach&, const VaultParams&) -> Err {
    return RPCError::methodNotFound(method::kCloudVaultPrefix.unknown);
  });
}
const PrefixRow kPrefixRows[] = {{method::kCloudVaultPrefix, reachRow<CloudReach, vaultUnknown>}};
}  // namespace

std::span<const MethodRow> vaultMethods() { return kRows; }
std::span<const PrefixRow> vaultPrefixes() { return kPrefixRows; }

}  // namespace kv
