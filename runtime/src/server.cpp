#include "src/server.hpp"

#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/file_archives_cache.hpp"
#include "src/leftovers.hpp"
#include "base/json.hpp"

#include <thread>

namespace kv {

Server::Server(std::string dir, std::shared_ptr<VaultKeyProvider> provider)
    : vault{std::move(provider), nullptr}, dataDir(std::move(dir)) {}

// The runtime never destroys its Server (it leaves with _exit); tests do, after Close.
Server::~Server() { waitForTasks(std::chrono::seconds(30)); }

Result<std::unique_ptr<Server>> Server::NewWithVaultKeyProvider(const std::string& dataDir,
                                                                std::shared_ptr<VaultKeyProvider> provider) {
  if (auto err = EnsurePrivateDir(dataDir)) return *err;
  if (auto err = EnsurePrivateDir(dataDir + "/keys")) return *err;
  if (auto err = recoverCloudTransactionIn(dataDir)) return *err;
  std::unique_ptr<Server> s(new Server(dataDir, std::move(provider)));
  if (auto err = loadCatalog(s->catalog, dataDir)) return *err;
  // Before any request, so nothing of this run is in flight; the catalogue says what is named.
  LeftoverRefs refs;
  for (const auto& [id, k] : s->catalog.keys) {
    refs.keyIDs.push_back(id);
    refs.keyPaths.push_back(k.path);
  }
  for (const auto& [id, c] : s->catalog.connections) refs.keyPaths.push_back(c.keyPath);
  removeLeftovers(dataDir, refs);
  if (auto err = loadProjects(s->projects, dataDir)) return *err;
  if (auto err = loadCloud(s->cloud, dataDir)) return *err;
  if (auto err = cleanupArchiveCache(dataDir)) return *err;
  return s;
}

// ---- background tasks that must end before the server goes away ----
void Server::startTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    ++tasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

bool Server::waitForTasks(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(tasksMu_);
  return tasksCv_.wait_for(lk, limit, [&] { return tasks_ == 0; });
}

}  // namespace kv
