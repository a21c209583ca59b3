// The service: its lifecycle, the work gate, and one state of each family held in the lock order.
//
// Lock order (a lock may be taken only while holding locks that stand before it):
//   workGate → cloudMu (cloud.mu) → a session's inputMu → mu → a session's own mu, fileWorkspace.mu
// fileWorkspace.mu may be held while a session's mu is taken, never the reverse. hostMu,
// uploads.mu and transfers.mu are taken with none of cloudMu, mu or a session mutex held.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "src/method_rows.hpp"
#include "src/protocol.hpp"
#include "src/signal.hpp"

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
// The families' states, and the accessors by state that rows use, are declared in
// method_rows.hpp: each family's header defines its state, and only the code that works on a
// family includes it.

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
  TransferState& transfers();  // downloads and archive jobs (file_transfers.hpp)
  const TransferState& transfers() const;

  std::shared_mutex workGate;
  UpdateState& update();  // workGate (update.hpp)
  const UpdateState& update() const;
  OneShot shutdownRequested;  // fired at most once

  CloudState& cloud();  // its mu is cloudMu (cloud_state.hpp)
  const CloudState& cloud() const;
  VaultState& vault();  // cloudMu (vault_state.hpp)
  const VaultState& vault() const;
  std::mutex mu;
  std::mutex hostMu;
  FileWorkspaceState& fileWorkspace();  // pinned paths and saved versions (file_history.hpp)
  const FileWorkspaceState& fileWorkspace() const;
  UploadState& uploads();  // chunked uploads (upload.hpp)
  const UploadState& uploads() const;

  CatalogState& catalog();  // mu (catalog_store.hpp)
  const CatalogState& catalog() const;
  SessionTable& sessions();  // mu (session_table.hpp)
  const SessionTable& sessions() const;
  OperationTable& operations();  // mu (operations.hpp)
  const OperationTable& operations() const;
  ProjectState& projects();  // mu (project_store.hpp)
  const ProjectState& projects() const;
  // mu: counts the saves of the catalogue and of the projects (each bumps it, whether or not the
  // write succeeds), so that the cloud sync can tell that neither changed without reading them.
  uint64_t localGeneration = 0;

 private:
  explicit Server(std::string dir, std::shared_ptr<VaultKeyProvider> provider);

  // rpc.cpp: `row` is the method's row of the table, or null for a name the table does not know.
  Result<Json> dispatch(Actor actor, const std::string& client, const std::string& method, const MethodRow* row,
                        std::string_view raw);
  bool waitForTasks(std::chrono::milliseconds limit);

  const std::string dataDir;
  // The states behind the accessors above, in the same order.
  std::unique_ptr<TransferState> transfers_;
  std::unique_ptr<UpdateState> update_;
  std::unique_ptr<CloudState> cloud_;
  std::unique_ptr<VaultState> vault_;
  std::unique_ptr<FileWorkspaceState> fileWorkspace_;
  std::unique_ptr<UploadState> uploads_;
  std::unique_ptr<CatalogState> catalog_;
  std::unique_ptr<SessionTable> sessions_;
  std::unique_ptr<OperationTable> operations_;
  std::unique_ptr<ProjectState> projects_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  size_t tasks_ = 0;
};

}  // namespace kv
