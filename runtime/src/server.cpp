#include "src/server.hpp"

#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_loop.hpp"
#include "src/file_archives.hpp"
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
  if (auto err = s->loadCatalog()) return *err;
  // Before any request, so nothing of this run is in flight; the catalogue says what is named.
  LeftoverRefs refs;
  for (const auto& [id, k] : s->keys) {
    refs.keyIDs.push_back(id);
    refs.keyPaths.push_back(k.path);
  }
  for (const auto& [id, c] : s->connections) refs.keyPaths.push_back(c.keyPath);
  removeLeftovers(dataDir, refs);
  if (auto err = s->loadProjects()) return *err;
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

namespace {

// Far beyond any real catalogue; it keeps a damaged or planted file from exhausting memory.
constexpr size_t kMaxCatalogBytes = 256u << 20;

}  // namespace

Err Server::loadCatalog() {
  auto file = readLocalFile(dataDir + "/catalog.json", {kMaxCatalogBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (!file) return *file.error;
  if (file.value.empty()) return std::nullopt;
  auto fail = [](const std::string& why) { return Error::plain("cannot read saved catalog: " + why); };
  auto doc = parseJSONDetailed(file.value);
  if (!doc) return fail(doc.error().text());
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_object()) return fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into the catalog");
  auto list = [&](const char* name) -> Result<Json> {
    for (auto it = doc->begin(); it != doc->end(); ++it)
      if (it.key() == name) {
        if (it.value().is_null()) return Json::array();
        if (!it.value().is_array())
          return fail(std::string("json: cannot unmarshal ") + it.value().type_name() + " into catalog." + name);
        return it.value();
      }
    return Json::array();
  };
  auto conns = list("connections");
  if (!conns) return conns.error();
  auto ks = list("keys");
  if (!ks) return ks.error();
  for (const auto& v : *conns) {
    Connection c;
    if (auto err = decodeConnectionValue(v, c)) return fail("json: cannot unmarshal a connection");
    connections[c.id] = c;
  }
  for (const auto& v : *ks) {
    Key k;
    if (auto err = decodeKeyValue(v, k)) return fail("json: cannot unmarshal a key");
    keys[k.id] = k;
  }
  return std::nullopt;
}

Err Server::saveLocked() {
  if (cloud.storageBlocked)
    return RPCError{code::CLOUD_STORAGE_ERROR, "Restart Kestrelvane to recover an interrupted local save", {}};
  Json doc = Json::object();
  doc["connections"] = Json::array();
  doc["keys"] = Json::array();
  for (const auto& [id, c] : connections) doc["connections"].push_back(toJson(c));  // map: id order
  for (const auto& [id, k] : keys) doc["keys"].push_back(toJson(k));
  return atomicJSON(dataDir + "/catalog.json", doc);
}

void Server::startBackground(std::chrono::milliseconds period, std::chrono::milliseconds delay) {
  startCloudLoop(*this, period, delay);
}

void Server::Close() {
  cloud.backgroundStop.fire();
  bool started;
  {
    std::lock_guard<std::mutex> lk(cloud.mu);
    started = cloud.backgroundStarted;
  }
  // The stop aborts the loop's cloud exchange in flight, so the pass ends at once; a local commit
  // under way finishes (the rollback journal covers a stop during it).
  if (started) cloud.backgroundDone.waitFor(kBackgroundStopWait);
  closeUploads(*this);
  closeSessionFileTransfersAndWait(transfers, nullptr, std::chrono::seconds(10));
  closeArchives(transfers);
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [id, s] : sessions) all.push_back(s);
  }
  for (const auto& s : all) closeSession(s);
  waitForTasks(std::chrono::seconds(10));
  closeVault(*this);
}

// ---- hooks of later parts; they do nothing yet ----

}  // namespace kv
