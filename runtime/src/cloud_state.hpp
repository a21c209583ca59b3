// The cloud account and workspace sync: the service's address and sender, the
// private account state (cloud-private.json), the conflicts of the last sync, the background
// loop's signals, and the family's functions over them (cloud_state.cpp): the load at start-up,
// the save on every change, the connected test and the status record.
#pragma once

#include "base/errors.hpp"
#include "base/json.hpp"
#include "src/cloud_journal.hpp"
#include "src/cloud_sync_types.hpp"
#include "src/cloud_types.hpp"
#include "src/signal.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

class CloudClient;

struct CloudState {
  // cloudMu: after the work gate, before a session's inputMu and Server::mu (server.hpp). It also
  // guards the vault (vault_state.hpp).
  std::mutex mu;

  // ---- the account ----
  CloudEndpoint endpoint;                      // set by loadCloud; read-only afterwards
  std::shared_ptr<CloudClient> defaultClient;  // set by loadCloud; read-only afterwards
  CloudPrivate account;                        // cloudMu
  std::string error;                           // cloudMu
  std::shared_ptr<CloudClient> client;         // cloudMu; replaces the default one (tests)

  // ---- workspace sync ----
  std::optional<CloudConflictContext> conflict;  // cloudMu
  std::vector<CloudConflict> pendingConflicts;   // cloudMu
  CloudFileWriter writeFile;                     // cloudMu and Server::mu; replaces the atomic write (tests)
  bool storageBlocked = false;                   // Server::mu
  // The local digest of the last sync and the Server::localGeneration it was taken at: while the
  // generation stays, so does the digest. Server::mu.
  std::optional<std::pair<uint64_t, std::string>> localDigest;

  // ---- the background loop (cloud_loop.hpp) ----
  std::once_flag backgroundOnce;
  bool backgroundStarted = false;  // cloudMu
  OneShot backgroundStop;          // Close fires it; it aborts an exchange in flight
  OneShot backgroundDone;          // the loop has ended
  WakeQueue wake;                  // a local change asks for a pass
};

// Reads cloud-private.json of `dataDir` at start-up; a missing file is no account.
Err loadCloud(CloudState& cloud, const std::string& dataDir);
// Writes cloud-private.json of `dataDir`, then installs `next`; a new token drops the conflicts of
// the last sync. Caller holds cloudMu. The account's save is saveCloudLocked (cloud_request.hpp).
Err writeCloudAccountLocked(CloudState& cloud, const std::string& dataDir, const CloudPrivate& next);
// Forgets the conflicts of the last sync and their context. Caller holds cloudMu.
void dropCloudConflictsLocked(CloudState& cloud);
// CLOUD_STORAGE_ERROR while an interrupted local save blocks every local write; none otherwise.
// Caller holds mu.
Err storageBlockedLocked(const CloudState& cloud);
// A token for a user that has not expired. Caller holds cloudMu.
bool cloudConnectedLocked(const CloudState& cloud);
// The reply of cloud.status. Caller holds cloudMu.
Json cloudStatusLocked(const CloudState& cloud);

}  // namespace kv
