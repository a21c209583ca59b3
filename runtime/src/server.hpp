// The one state object of the service: its fields, locks and lifecycle.
//
// Lock order (a lock may be taken only while holding locks that stand before it):
//   workGate → cloudMu (cloud.mu) → a session's inputMu → mu → a session's own mu, fileWorkspace.mu
// fileWorkspace.mu may be held while a session's mu is taken, never the reverse. hostMu,
// uploads.mu and transfers.mu are taken with none of cloudMu, mu or a session mutex held.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"
#include "base/methods.hpp"
#include "src/catalog_store.hpp"
#include "src/cloud_state.hpp"
#include "src/file_history.hpp"
#include "src/file_transfers.hpp"
#include "src/operations.hpp"
#include "src/project_store.hpp"
#include "src/method_rows.hpp"
#include "src/protocol.hpp"
#include "src/rpc_params.hpp"
#include "src/session.hpp"
#include "src/signal.hpp"
#include "src/catalog_types.hpp"
#include "src/update.hpp"
#include "src/upload.hpp"
#include "src/vault_state.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class VaultKeyProvider;
class Server;
class SftpClient;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Server>> NewWithVaultKeyProvider(const std::string& dataDir,
                                                                 std::shared_ptr<VaultKeyProvider> provider);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops everything the server runs; called once at process end. Never fails.
  void Close();
  OneShot& ShutdownRequested() { return shutdownRequested; }

  // Output of a running operation, kept in its own ring (takes mu). operations.cpp
  void appendOperationOutput(Operation& op, std::string_view bytes);

  // The socket protocol: routes one request and builds its reply. serve_http.cpp
  HttpReply ServeHTTP(const HttpRequestHead& head, const BodyReader& readBody);
  // The single entry of every RPC method. rpc.cpp
  Result<Json> Call(const std::string& actor, const std::string& client, const std::string& method,
                    std::string_view rawParams);

  // Starts the background cloud loop (once; cloud_loop.hpp).
  void startBackground(std::chrono::milliseconds period, std::chrono::milliseconds delay);

  const std::string& dataDirectory() const { return dataDir; }

 private:
  explicit Server(std::string dir, std::shared_ptr<VaultKeyProvider> provider);

 public:

  // ---- server.cpp: construction, loading, saving, background tasks, close ----
  // Runs a background task that the server waits for before it goes away.
  void startTask(std::function<void()> task);
  // startTask as a callable, for code that starts tasks without knowing the Server (withSFTP).
  std::function<void(std::function<void()>)> taskStarter() {
    return [this](std::function<void()> task) { startTask(std::move(task)); };
  }
  bool waitForTasks(std::chrono::milliseconds limit);

  // ---- rpc.cpp: the dispatcher ----
  // `row` is the method's row of the table, or null for a name the table does not know.
  Result<Json> dispatch(Actor actor, const std::string& client, const std::string& method, const MethodRow* row,
                        std::string_view raw);
  // The row's session guard, then its handler.
  Result<Json> guarded(const MethodInfo& info, MethodHandler handler, Actor actor, const std::string& client,
                       std::string_view raw);
  // ---- inline methods of the catalogue, sessions and operations ----
  Result<Json> sessionList(const MethodCall&, std::string_view raw);
  Result<Json> operationList(const MethodCall&, std::string_view raw);

  // ---- session_rpc.cpp: SSH sessions ----
  Result<Json> openSession(const MethodCall&, std::string_view raw);
  Result<Json> writeSession(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> readSession(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> resizeSession(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> closeSessionMethod(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  void startShellWaiter(const SessionPtr& s);
  void closeSession(const SessionPtr& s);
  void pruneClosedSessionsLocked();

  // ---- operations.cpp: agent operations ----
  Result<Json> runOperation(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> getOperation(const MethodCall&, std::string_view raw);
  Result<Json> interruptOperation(const MethodCall&, std::string_view raw);
  Result<Json> approveOperation(const MethodCall&, std::string_view raw);
  Result<Json> setPolicy(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> takeover(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  void execute(const OperationPtr& op, const SessionPtr& s);
  // Caller holds mu.
  void cancelLocked(Operation& op);
  // Cancels every pending or running operation of the session; caller holds mu.
  void cancelSessionOperationsLocked(const std::string& sessionId);
  Result<OperationPtr> findOperationLocked(const std::string& id);
  Result<OperationPtr> reachableOperationLocked(const MethodCall& ctx, const std::string& id, const char* forbidden);

  // ---- collectors_rpc.cpp: metrics, network, health and presets ----
  Result<Json> metricsMethod(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> networkMethod(const MethodCall&, const SessionPtr& s, const SessionParams& p);
  Result<Json> healthMethod(const MethodCall&, std::string_view raw);
  Result<Json> presetListMethod(const MethodCall&, std::string_view raw);
  Result<Json> presetPrepareMethod(const MethodCall&, std::string_view raw);

  // ---- projects: project_store.cpp (projects.json, save, delete, list), project_activity.cpp
  // (journals, history, restore), projects_rpc.cpp (the project.* methods) ----
  Err loadProjects();
  // Writes projects.json with `list` (in that order) and, per id, the replacement journal or the
  // one in memory; then, only after the write, keeps the written journals. Caller holds mu.
  Err persistProjectJournalsLocked(const std::vector<Project>& list,
                                   const std::map<std::string, ProjectJournal>& replacements);
  // Copies of all projects by name, then id. Caller holds mu.
  std::vector<Project> projectsLocked() const;
  std::vector<Project> listProjects();
  Json projectIndex();
  Result<Project> upsertProjectAs(Actor actor, const std::string& action, const Project& incoming);
  Err deleteProject(const std::string& id, int64_t revision);
  Result<Json> projectActivity(const std::string& id);
  Result<ProjectActivity> appendProjectActivity(const std::string& id, const std::string& action,
                                                const std::string& detail, const std::string& connectionId,
                                                Actor actor);
  Result<Json> projectHistory(const std::string& id);
  Result<Project> restoreProject(const std::string& id, int64_t revision, int64_t targetRevision, Actor actor);
  Result<Json> projectListMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectUpsertMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectDeleteMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectHistoryMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectRestoreMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectActivityMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectActivityAppendMethod(const MethodCall&, std::string_view raw);
  // ---- projects: project_runbook.cpp (runbook preparation), project_context.cpp (one project's
  // context, and what an actor other than the human may see of a project) ----
  // An actor other than the human gets no stored default of a parameter with a credential-like name.
  Result<Json> prepareProjectRunbook(const std::string& id, const std::string& runbookId,
                                     const std::map<std::string, std::string>& given, Actor actor);
  Result<Json> projectContext(const std::string& id, Actor actor);
  // The project as `actor` may see it: for the human unchanged, for any other actor without its
  // private fields (project_cloud_form.hpp). Takes mu.
  Project projectForActor(Project p, Actor actor);
  // The local key file paths (project_cloud_form.hpp). Caller holds mu.
  std::set<std::string> localKeyFilePathsLocked() const;
  Result<Json> projectContextMethod(const MethodCall&, std::string_view raw);
  Result<Json> projectRunbookPrepareMethod(const MethodCall&, std::string_view raw);

  // ---- fields, in declaration order ----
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

  const std::string dataDir;
  CatalogState catalog;       // mu (catalog_store.hpp)
  SessionTable sessions;      // mu (session.hpp)
  OperationTable operations;  // mu (operations.hpp)
  ProjectState projects;      // mu (project_store.hpp)

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  size_t tasks_ = 0;

  friend class ServerTestAccess;
};

}  // namespace kv
