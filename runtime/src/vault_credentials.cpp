// The vault's part of an SSH login: the saved credentials of a connection filled in before it
// connects, and the credentials that worked remembered after it. A saved secret goes only to the
// address it was saved for, and a saved password only to the host key verified when it was saved.
#include "src/vault_credentials.hpp"

#include "src/cloud_state.hpp"

#include "base/wipe.hpp"
#include "src/vault_payload.hpp"
#include "src/vault_state.hpp"
#include "src/catalog_reads.hpp"

#include <algorithm>

namespace kv {
namespace {

RPCError vaultLocked(const char* message) { return {code::CLOUD_VAULT_LOCKED, message, std::nullopt}; }

}  // namespace

// Works on a copy of the request and adds saved credentials to it. With no cloud account, a locked
// vault or no record for the connection, the login goes on with what the request held. The cloud
// lock is held throughout, so account and vault are read together.
Result<Auth> vaultAuth(const Reach<CloudState, VaultState>& s, const Connection& conn, const Auth& request) {
  std::lock_guard<std::mutex> lk(s.lock<CloudState>());
  Auth auth = request;
  if (!cloudConnectedLocked(s.state<CloudState>())) return auth;
  // Set before the early returns, so a login with typed credentials carries the account too;
  // rememberVaultAuth refuses to save without it.
  auth.vaultAccount = s.state<CloudState>().account.user->id;
  if (!auth.password.empty() || !auth.keyPath.empty()) return auth;  // explicit credentials win
  if (auto err = ensureVault(s.state<VaultState>(), s.state<CloudState>(), s.services().dataDirectory())) {
    auth.wipe();
    return *err;
  }
  const credentialVault* vault = s.state<VaultState>().loaded.get();
  if (!vault->unlocked()) return auth;
  auto it = std::find_if(vault->records.begin(), vault->records.end(),
                         [&](const vaultRecord& r) { return r.connectionId == conn.id; });
  if (it == vault->records.end()) return auth;
  const vaultRecord& rec = *it;
  // Host, port and user must all match: a record saved for port 22 is refused once the connection
  // says 2222, even though its id is unchanged.
  if (rec.host != conn.host || rec.port != conn.port || rec.user != conn.user) {
    auth.wipe();
    return RPCError{code::CREDENTIAL_TARGET_CHANGED,
                    "The connection address changed; saved credentials will not be sent to a different server", {}};
  }
  // Without a stored key the passphrase has nothing to unlock, so the login stops here and does
  // not fall back to the stored password.
  if (!auth.passphrase.empty() && rec.privateKey.empty()) {
    auth.wipe();
    return RPCError{code::AUTH_REQUIRED, "Choose an SSH private key for this passphrase", {}};
  }
  auth.privateKey = rec.privateKey;
  if (auth.passphrase.empty()) {
    // A passphrase given with the request is used for the stored key, and then the stored
    // password is not sent.
    auth.password = rec.password;
    auth.passphrase = rec.passphrase;
  }
  // Also set when the request brought its own passphrase, since the stored key is used then.
  auth.expectedFingerprint = rec.hostFingerprint;
  return auth;
}

// Builds one record from the login that worked, validates it, merges it into a copy of the vault,
// then seals and saves that copy before the loaded vault changes.
Err rememberVaultAuth(const VaultCredentialReach& s, const Connection& conn, const Auth& auth,
                      const std::string& fingerprint) {
  std::lock_guard<std::mutex> lk(s.lock<CloudState>());
  if (auto err = ensureVault(s.state<VaultState>(), s.state<CloudState>(), s.services().dataDirectory())) return err;
  std::shared_ptr<credentialVault> v = s.state<VaultState>().loaded;
  // current must be present because its vault id and the envelope itself are dereferenced below.
  if (!v->enabled || !v->unlocked() || !v->current)
    return vaultLocked("Enable and unlock credential synchronization first");
  // The account noted when the login began must still own the vault: a login started under one
  // account is not saved into another's.
  if (fingerprint.empty() || auth.vaultAccount.empty() || auth.vaultAccount != v->account)
    return vaultLocked("Cloud account changed while SSH was connecting");
  {
    // The connection may have been edited during the login, so it is compared with the catalog
    // again. The catalog lock is taken inside the cloud lock and dropped before any key file is
    // read.
    std::lock_guard<std::mutex> lkMu(s.lock<CatalogState>());
    const Connection* saved = findConnectionLocked(s.state<CatalogState>(), conn.id);
    if (!saved || saved->host != conn.host || saved->port != conn.port || saved->user != conn.user)
      return RPCError{code::CONNECTION_CHANGED, "The SSH target changed before credentials were saved", {}};
  }

  vaultRecord rec;
  rec.connectionId = conn.id;
  rec.host = conn.host;
  rec.port = conn.port;
  rec.user = conn.user;
  rec.hostFingerprint = fingerprint;
  rec.password = auth.password;
  rec.passphrase = auth.passphrase;
  rec.keyName = conn.name;
  if (!auth.privateKey.empty()) {
    rec.privateKey = auth.privateKey;
  } else {
    std::string keyPath = auth.keyPath;
    // The connection's own key path counts only when the login had neither a key path nor a
    // password, so a password login does not store a key it never used.
    if (keyPath.empty() && auth.password.empty()) keyPath = conn.keyPath;
    if (!keyPath.empty()) {
      auto text = readLinkedPrivateKey(keyPath);
      if (!text) return RPCError{code::KEY_ERROR, "The authenticated private key could not be saved", {}};
      rec.privateKey = std::move(*text);
    }
  }
  std::vector<vaultRecord> one{std::move(rec)};
  if (auto err = validateVaultPayload(1, v->current->vaultId, &one)) return err;

  // Changes go into a copy, so a failed seal or save leaves the loaded vault as it was.
  credentialVault next = *v;
  auto old = std::find_if(next.records.begin(), next.records.end(),
                          [&](const vaultRecord& r) { return r.connectionId == conn.id; });
  if (old != next.records.end()) {
    *old = std::move(one.front());  // the whole record is replaced
  } else {
    next.records.push_back(std::move(one.front()));
    // Only an insertion needs sorting; a replaced record has the same connection id and keeps its
    // place.
    std::sort(next.records.begin(), next.records.end(),
              [](const vaultRecord& a, const vaultRecord& b) { return a.connectionId < b.connectionId; });
  }
  auto sealed = vaultSeal(v->account, v->key.view(), next.records, *v->current);
  if (!sealed) return sealed.error();
  next.current = std::move(*sealed);
  // Saved first, then put in memory, so the loaded vault never holds a record whose save failed.
  if (auto err = saveVault(s.services().dataDirectory(), next)) return err;
  *v = std::move(next);
  return std::nullopt;
}

}  // namespace kv
