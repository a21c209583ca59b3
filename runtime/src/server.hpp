// The service: its lifecycle, the work gate, and one state of each family held in the lock order.
//
// Lock order (a lock may be taken only while holding locks that stand before it):
//   workGate → cloudMu (cloud.mu) → a session's inputMu → mu → a session's own mu, fileWorkspace.mu
// fileWorkspace.mu may be held while a session's mu is taken, never the reverse. hostMu,
// uploads.mu and transfers.mu are taken with none of cloudMu, mu or a session mutex held.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/file_history.hpp"
#include "src/file_transfers.hpp"
#include "src/method_rows.hpp"
#include "src/operations.hpp"
#include "src/project_store.hpp"
#include "src/protocol.hpp"
#include "src/session.hpp"
#include "src/signal.hpp"
#include "src/update.hpp"
#include "src/upload.hpp"
#include "src/vault_state.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kv {

class VaultKeyProvider;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Server>> NewWithVaultKeyProvider(const std::string& dataDir,
                                                                 std::shared_ptr<VaultKeyProvider> provider);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops everything the server runs; called once at process end. Never fails. server_close.cpp
  void Close();
  OneShot& ShutdownRequested() { return shutdownRequested; }

  // The socket protocol: routes one request and builds its reply. serve_http.cpp
  HttpReply ServeHTTP(const HttpRequestHead& head, const BodyReader& readBody);
  // The single entry of every RPC method. rpc.cpp
  Result<Json> Call(const std::string& actor, const std::string& client, const std::string& method,
                    std::string_view rawParams);

  // Starts the background cloud loop (once). cloud_loop.cpp
  void startBackground(std::chrono::milliseconds period, std::chrono::milliseconds delay);

  // Runs a background task that the server waits for before it goes away.
  void startTask(std::function<void()> task);
  // startTask as a callable, for code that starts tasks without knowing the Server (withSFTP).
  std::function<void(std::function<void()>)> taskStarter() {
    return [this](std::function<void()> task) { startTask(std::move(task)); };
  }

  const std::string& dataDirectory() const { return dataDir; }

  // ---- each family's state, in the lock order; a family's header says what guards it ----
  TransferState transfers;  // downloads and archive jobs (file_transfers.hpp)

  std::shared_mutex workGate;
  UpdateState update;           // workGate
  OneShot shutdownRequested;    // fired at most once

  CloudState cloud;  // its mu is cloudMu (cloud_state.hpp)
  VaultState vault;  // cloudMu (vault_state.hpp)
  std::mutex mu;
  std::mutex hostMu;
  FileWorkspaceState fileWorkspace;  // pinned paths and saved versions (file_history.hpp)
  UploadState uploads;  // chunked uploads (upload.hpp)

  CatalogState catalog;       // mu (catalog_store.hpp)
  SessionTable sessions;      // mu (session.hpp)
  OperationTable operations;  // mu (operations.hpp)
  ProjectState projects;      // mu (project_store.hpp)
  // mu: counts the saves of the catalogue and of the projects (each bumps it, whether or not the
  // write succeeds), so that the cloud sync can tell that neither changed without reading them.
  uint64_t localGeneration = 0;

 private:
  explicit Server(std::string dir, std::shared_ptr<VaultKeyProvider> provider);

  // rpc.cpp: `row` is the method's row of the table, or null for a name the table does not know.
  Result<Json> dispatch(Actor actor, const std::string& client, const std::string& method, const MethodRow* row,
                        std::string_view raw);
  // The row's session guard, then its handler.
  Result<Json> guarded(const MethodInfo& info, MethodHandler handler, Actor actor, const std::string& client,
                       std::string_view raw);
  bool waitForTasks(std::chrono::milliseconds limit);

  const std::string dataDir;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  size_t tasks_ = 0;
};

}  // namespace kv
