/*
 * Builds the service from its data directory, ties each family's state to the lock that guards it,
 * and keeps count of the background tasks. Opening runs in a fixed order: directories, recovery of
 * a cloud transaction, catalogue, leftovers, then the remaining stores, and the first error
 * reported ends it. The accessors and the familyState and familyLock specialisations hand out
 * references without locking, so callers take the lock themselves. Tasks run on detached threads,
 * which is why the destructor waits for their count to reach zero.
 */
#include "src/server.hpp"

#include "platform/private_fs.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/file_history.hpp"
#include "src/file_transfers.hpp"
#include "src/operations.hpp"
#include "src/project_store.hpp"
#include "src/session_table.hpp"
#include "src/update.hpp"
#include "src/upload.hpp"
#include "src/vault_state.hpp"
#include "src/atomic_json.hpp"
#include "src/file_archives_cache.hpp"
#include "src/leftovers.hpp"
#include "base/json.hpp"

#include <thread>

namespace kv {

// Creates every state empty; only the vault receives something, the key provider. Reading from
// disk is left to NewWithVaultKeyProvider, because a constructor could not return its errors.
Server::Server(std::string dir, std::shared_ptr<VaultKeyProvider> provider)
    : dataDir(std::move(dir)),
      transfers_(std::make_unique<TransferState>()),
      update_(std::make_unique<UpdateState>()),
      cloud_(std::make_unique<CloudState>()),
      vault_(std::make_unique<VaultState>(VaultState{std::move(provider), nullptr})),
      fileWorkspace_(std::make_unique<FileWorkspaceState>()),
      uploads_(std::make_unique<UploadState>()),
      catalog_(std::make_unique<CatalogState>()),
      sessions_(std::make_unique<SessionTable>()),
      operations_(std::make_unique<OperationTable>()),
      projects_(std::make_unique<ProjectState>()) {}

// The runtime never destroys its Server (it leaves with _exit); tests do, after Close.
Server::~Server() { waitForTasks(std::chrono::seconds(30)); }

// The pointers behind these accessors are set in the constructor, so the references stay valid as
// long as the Server. Holding one gives no protection: the family's lock must be held separately.
TransferState& Server::transfers() { return *transfers_; }
const TransferState& Server::transfers() const { return *transfers_; }
UpdateState& Server::update() { return *update_; }
const UpdateState& Server::update() const { return *update_; }
CloudState& Server::cloud() { return *cloud_; }
const CloudState& Server::cloud() const { return *cloud_; }
VaultState& Server::vault() { return *vault_; }
const VaultState& Server::vault() const { return *vault_; }
FileWorkspaceState& Server::fileWorkspace() { return *fileWorkspace_; }
const FileWorkspaceState& Server::fileWorkspace() const { return *fileWorkspace_; }
UploadState& Server::uploads() { return *uploads_; }
const UploadState& Server::uploads() const { return *uploads_; }
CatalogState& Server::catalog() { return *catalog_; }
const CatalogState& Server::catalog() const { return *catalog_; }
SessionTable& Server::sessions() { return *sessions_; }
const SessionTable& Server::sessions() const { return *sessions_; }
OperationTable& Server::operations() { return *operations_; }
const OperationTable& Server::operations() const { return *operations_; }
ProjectState& Server::projects() { return *projects_; }
const ProjectState& Server::projects() const { return *projects_; }

// Each pair of specialisations lets code that knows only a state type find both the state and its
// lock. A family moved to another mutex must have its familyLock changed with it, or such code
// would lock the wrong one.
template <>
TransferState& familyState<TransferState>(Server& server) {
  return server.transfers();
}
template <>
std::mutex& familyLock<TransferState>(Server& server) {
  return server.transfers().mu;
}
template <>
UpdateState& familyState<UpdateState>(Server& server) {
  return server.update();
}
template <>
std::shared_mutex& familyLock<UpdateState>(Server& server) {
  // The work gate itself guards this state. It is a shared_mutex, so several readers can hold it
  // together, unlike the plain mutexes of the other families.
  return server.workGate;
}
template <>
CloudState& familyState<CloudState>(Server& server) {
  return server.cloud();
}
template <>
std::mutex& familyLock<CloudState>(Server& server) {
  return server.cloud().mu;
}
template <>
VaultState& familyState<VaultState>(Server& server) {
  return server.vault();
}
template <>
std::mutex& familyLock<VaultState>(Server& server) {
  // The vault shares the cloud's mutex. Code that already holds the cloud's lock must not take the
  // vault's too, since a std::mutex cannot be locked twice by one thread.
  return server.cloud().mu;
}
template <>
FileWorkspaceState& familyState<FileWorkspaceState>(Server& server) {
  return server.fileWorkspace();
}
template <>
std::mutex& familyLock<FileWorkspaceState>(Server& server) {
  return server.fileWorkspace().mu;
}
template <>
UploadState& familyState<UploadState>(Server& server) {
  return server.uploads();
}
template <>
std::mutex& familyLock<UploadState>(Server& server) {
  return server.uploads().mu;
}
template <>
CatalogState& familyState<CatalogState>(Server& server) {
  return server.catalog();
}
template <>
std::mutex& familyLock<CatalogState>(Server& server) {
  // The catalogue, sessions, operations and projects all return this same mutex, so one lock
  // covers a change that spans them, and locking two of these families in turn would lock it
  // twice.
  return server.mu;
}
template <>
SessionTable& familyState<SessionTable>(Server& server) {
  return server.sessions();
}
template <>
std::mutex& familyLock<SessionTable>(Server& server) {
  return server.mu;
}
template <>
OperationTable& familyState<OperationTable>(Server& server) {
  return server.operations();
}
template <>
std::mutex& familyLock<OperationTable>(Server& server) {
  return server.mu;
}
template <>
ProjectState& familyState<ProjectState>(Server& server) {
  return server.projects();
}
template <>
std::mutex& familyLock<ProjectState>(Server& server) {
  return server.mu;
}

Result<std::unique_ptr<Server>> Server::NewWithVaultKeyProvider(const std::string& dataDir,
                                                                std::shared_ptr<VaultKeyProvider> provider) {
  if (auto err = EnsurePrivateDir(dataDir)) return *err;
  if (auto err = EnsurePrivateDir(dataDir + "/keys")) return *err;
  // Runs before any store is read, so that the loads below see the files as the recovery leaves
  // them.
  if (auto err = recoverCloudTransactionIn(dataDir)) return *err;
  // The constructor is private, which rules out make_unique here. From this point an error return
  // also destroys the partly loaded Server.
  std::unique_ptr<Server> s(new Server(dataDir, std::move(provider)));
  if (auto err = loadCatalog(s->catalog(), dataDir)) return *err;
  // Before any request, so nothing of this run is in flight; the catalogue says what is named.
  LeftoverRefs refs;
  // Needs the loaded catalogue: with an empty one, no key would be reported as referenced. Paths
  // are not deduplicated, so one named by both a key and a connection is listed twice.
  for (const auto& [id, k] : s->catalog().keys) {
    refs.keyIDs.push_back(id);
    refs.keyPaths.push_back(k.path);
  }
  for (const auto& [id, c] : s->catalog().connections) refs.keyPaths.push_back(c.keyPath);
  removeLeftovers(dataDir, refs);
  if (auto err = loadProjects(s->projects(), dataDir)) return *err;
  if (auto err = loadCloud(s->cloud(), dataDir)) return *err;
  if (auto err = cleanupArchiveCache(dataDir)) return *err;
  return s;
}

// ---- background tasks that must end before the server goes away ----
void Server::startTask(std::function<void()> task) {
  {
    // Counted in the caller's thread before the new one exists; otherwise waitForTasks could see
    // zero while a task was about to start.
    std::lock_guard<std::mutex> lk(tasksMu_);
    ++tasks_;
  }
  std::thread([this, task = std::move(task)] {
    // A task must catch its own exceptions, because one that leaves a thread's function terminates
    // the process.
    task();
    // Notifying under the lock keeps a waiter from returning, and the Server from being destroyed,
    // while the condition variable is still in use.
    std::lock_guard<std::mutex> lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

// Returns false if tasks still run when the limit passes, and true at once if there are none. A
// task must not call it, since its own count would hold it for the whole limit.
bool Server::waitForTasks(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(tasksMu_);
  return tasksCv_.wait_for(lk, limit, [&] { return tasks_ == 0; });
}

}  // namespace kv
