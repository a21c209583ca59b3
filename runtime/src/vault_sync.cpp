// The vault's two-way sync with the service's copy at /v1/vault (at most four GET/PUT rounds),
// the import of the saved connections' key files, and the background loop's vault step.
#include "src/vault_sync.hpp"

#include "src/cloud_request.hpp"
#include "src/cloud_state.hpp"

#include "base/json.hpp"
#include "base/wipe.hpp"
#include "src/vault_payload.hpp"
#include "src/vault_state.hpp"
#include "src/vocabulary.hpp"
#include "src/catalog_reads.hpp"

#include <algorithm>
#include <map>

namespace kv {
namespace {

constexpr int kVaultSyncRounds = 4;
// Any well-formed vault id: a lone record is checked by the payload rules, which only look at
// the id's form.
constexpr const char* kAnyVaultId = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The code is fixed, so callers tell these refusals apart by their message only. No details go
// with them.
RPCError vaultConflict(const char* message) { return {code::CLOUD_VAULT_CONFLICT, message, std::nullopt}; }

// The same connection ids, each record equal in every field.
bool sameRecords(const std::vector<vaultRecord>& a, const std::vector<vaultRecord>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string_view, const vaultRecord*> byId;
  for (const auto& r : b) byId[r.connectionId] = &r;
  // The map keeps one entry per id, so a map smaller than b means that b repeats an id, and such a
  // list counts as different.
  if (byId.size() != b.size()) return false;
  for (const auto& r : a) {
    auto it = byId.find(r.connectionId);
    if (it == byId.end() || !(*it->second == r)) return false;
  }
  return true;
}

// Saved credentials belong to this host, port and user. The name and the key path are left out, so
// renaming a connection does not count as moving it.
bool sameAddress(const vaultRecord& r, const Connection& c) {
  return r.host == c.host && r.port == c.port && r.user == c.user;
}

}  // namespace

Result<VaultRemote> getRemoteVault(const CloudReach& reach) {
  VaultRemote remote;
  StrictValue read = strictVaultRemote(&remote);
  if (auto err = cloudRequest(reach, "GET", "/v1/vault", nullptr, &read, true)) return *err;
  // Revision 0 and an envelope exclude each other: revision 0 with an envelope is refused, and so
  // is revision 3 without one. syncVault relies on this when it reads a missing envelope as "no
  // vault yet".
  if (remote.revision < 0 || remote.revision > kCloudMaxRevision || (remote.revision == 0) == remote.envelope.has_value())
    return RPCError{code::CLOUD_VAULT_INVALID_DATA, "Invalid cloud vault revision", {}};
  if (remote.envelope)
    if (auto err = validateVaultEnvelope(*remote.envelope)) return *err;
  return remote;
}

Err syncVault(const VaultSyncReach& reach) {
  std::shared_ptr<credentialVault> v = reach.state<VaultState>().loaded;
  if (!v || !v->unlocked() || !v->current)
    return RPCError{code::CLOUD_VAULT_LOCKED, "Unlock the credential vault", {}};
  // The import runs once, ahead of the rounds, so a retry merges this same list against a newer
  // remote copy.
  auto local = importVaultKeys(reach, v->records);
  if (!local) return local.error();
  // The view points into the key held inside *v, so it must not be used after *v is assigned at
  // the end of a round.
  const std::string_view key = v->key.view();

  // Only a PUT answered with CLOUD_CONFLICT starts another round; every other outcome returns.
  for (int round = 0; round < kVaultSyncRounds; ++round) {
    auto remote = getRemoteVault(reach);
    if (!remote) return remote.error();
    // A service without any vault answers revision 0, which is also older than ours: it is told
    // apart first, so that its own message can be given at all.
    if (!remote->envelope && v->revision > 0)
      return vaultConflict("The cloud credential vault disappeared; local credentials were preserved");
    // With revision 7 here, an answer of 5 is refused, while 7 or 9 goes on to the merge.
    if (remote->revision < v->revision)
      return vaultConflict("Cloud returned an older credential vault; local credentials were preserved");
    std::vector<vaultRecord> theirs;
    if (remote->envelope) {
      if (!sameIdentity(*remote->envelope, *v->current))
        return vaultConflict("The cloud credential vault was created on another device; unlock it again");
      auto opened = vaultOpen(v->account, key, *remote->envelope);
      if (!opened) return opened.error();
      theirs = std::move(*opened);
    }
    // The records last agreed are the common ancestor. Until a vault exists on the service, theirs
    // is empty. A clash returns here, before anything is sent or stored.
    auto merged = mergeVaultRecords(v->baseRecords, *local, theirs);
    if (!merged) return merged.error();
    auto sealed = vaultSeal(v->account, key, *merged, *v->current);
    if (!sealed) return sealed.error();

    // These values stand when no upload is needed: the service already holds the merged records,
    // so its own revision and envelope are the agreed ones.
    int64_t settledRevision = remote->revision;
    std::optional<vaultEnvelope> settledBase = remote->envelope;
    // Opened records are compared, not envelopes. A missing envelope leads to a PUT even when
    // there are no records, which creates the vault.
    if (!remote->envelope || !sameRecords(*merged, theirs)) {
      Json body = {{"envelope", toJson(*sealed)}, {"revision", remote->revision}};
      VaultRemote saved;
      StrictValue read = strictVaultRemote(&saved);
      if (auto err = cloudRequest(reach, "PUT", "/v1/vault", &body, &read, true)) {
        // The service's copy moved on after the GET. Nothing in *v has changed yet, so the next
        // round can merge from the same base.
        if (err->hasCode(code::CLOUD_CONFLICT)) continue;
        return err;
      }
      // A PUT sent with revision 4 must come back as 5, with the very envelope that was sent;
      // anything else is not taken as saved.
      if (saved.revision != remote->revision + 1 || !saved.envelope || !sameEnvelope(*saved.envelope, *sealed))
        return RPCError{code::CLOUD_VAULT_INVALID_DATA, "Cloud did not confirm the encrypted vault save", {}};
      settledRevision = saved.revision;
      settledBase = std::move(saved.envelope);
    }

    // The new state is built in a copy and written to disk first. If saveVault fails, the vault in
    // memory still has its old revision and base, and a later sync merges from there.
    credentialVault next = *v;
    next.revision = settledRevision;
    next.lastSyncAt = now();
    next.current = std::move(*sealed);
    next.base = std::move(settledBase);
    next.records = *merged;
    next.baseRecords = std::move(*merged);
    next.remoteExists = true;
    if (auto err = saveVault(reach.services().dataDirectory(), next)) return err;
    *v = std::move(next);
    return std::nullopt;
  }
  return vaultConflict("Credentials changed while synchronizing; retry after other devices finish");
}

Result<std::vector<vaultRecord>> importVaultKeys(const Reach<CatalogState>& catalog,
                                                 const std::vector<vaultRecord>& records) {
  std::vector<Connection> saved;
  {
    // The connections are copied so that the key files can be read without holding the lock.
    std::lock_guard<std::mutex> lk(catalog.lock<CatalogState>());
    for (const auto& [id, c] : connectionsLocked(catalog.state<CatalogState>())) saved.push_back(c);
  }
  std::map<std::string, vaultRecord> byId;
  for (const auto& r : records) byId[r.connectionId] = r;
  for (const auto& c : saved) {
    if (c.keyPath.empty()) continue;
    auto text = readLinkedPrivateKey(c.keyPath);
    if (!text) continue;  // a missing or oversized key file is skipped
    // The destructor clears the key text on every way out of this iteration, the continues and the
    // early return included.
    struct Wipe {
      std::string& s;
      ~Wipe() { wipeString(s); }
    } wipeText{*text};
    auto it = byId.find(c.id);
    // This comes before the check for a stored key, so a moved connection stops the whole import
    // even if its record already has a key.
    if (it != byId.end() && !sameAddress(it->second, c))
      return vaultConflict("A connection address changed; its saved credentials were not reassigned");
    vaultRecord rec;
    if (it != byId.end()) {
      rec = it->second;
    } else {
      rec.connectionId = c.id;
      rec.host = c.host;
      rec.port = c.port;
      rec.user = c.user;
    }
    if (!rec.privateKey.empty()) continue;  // a stored key is never replaced here
    rec.privateKey = *text;
    rec.keyName = c.name;
    std::vector<vaultRecord> one{std::move(rec)};
    if (validateVaultPayload(1, kAnyVaultId, &one)) continue;  // an unparsable key file is skipped
    byId[c.id] = std::move(one.front());
  }
  {
    // The files were read without the lock, so each copied connection must still exist with the
    // same address and key path. Connections added meanwhile are not looked at here.
    std::lock_guard<std::mutex> lk(catalog.lock<CatalogState>());
    for (const auto& c : saved) {
      const Connection* now = findConnectionLocked(catalog.state<CatalogState>(), c.id);
      if (!now || now->host != c.host || now->port != c.port || now->user != c.user || now->keyPath != c.keyPath)
        return RPCError{code::CONNECTION_CHANGED, "A connection changed while its credentials were being saved", {}};
    }
  }
  // The map hands the records out sorted by connection id.
  std::vector<vaultRecord> out;
  out.reserve(byId.size());
  for (auto& [id, r] : byId) out.push_back(std::move(r));
  return out;
}

void backgroundVaultSyncLocked(const VaultSyncReach& reach) {
  const std::shared_ptr<credentialVault>& vault = reach.state<VaultState>().loaded;
  if (!vault || !vault->enabled || !vault->unlocked()) return;
  Err err = syncVault(reach);
  if (!err || err->hasCode(code::CLOUD_VAULT_DISABLED) || err->hasCode(code::CLOUD_VAULT_LOCKED)) return;
  // Only the code is kept, not the message. A successful pass returns above and leaves an earlier
  // error as it is.
  reach.state<CloudState>().error = err->toRPC().code;
}

}  // namespace kv
