// The runtime's RPC methods: every name the service answers, each written once here with the
// columns that the runtime's dispatcher, the MCP server and the desktop read (who may call it,
// which session it needs, whether a success wakes the cloud sync, the desktop's deadline). The
// runtime's families bind their handlers to these rows by the constants below.
#pragma once

#include <span>
#include <string_view>

namespace kv {

// What the dispatcher looks up before the handler runs: the session named by the parameters'
// "sessionId" (NOT_FOUND "Session not found"), and for Open also that it is open
// (SESSION_CLOSED).
enum class SessionGuard { None, Known, Open };

struct MethodInfo {
  std::string_view name;
  bool mcp = false;  // the agent (actor "mcp") may call it; otherwise the human only
  SessionGuard session = SessionGuard::None;
  bool wake = false;       // a success wakes the cloud sync
  bool handshake = false;  // the update handshake: served outside the work gate
  int desktopTimeoutSeconds = 120;  // how long the desktop waits for one request
  // Its parameters, its reply or its work carry a secret (a password, a passphrase, a private
  // key, a cloud token, the vault's key or contents, a private runbook default): while the call
  // is served, every heap block its thread frees is zeroed first, and so is the stack it used.
  bool secret = false;
};

// A family that claims a prefix: a name under it that is no row of the table is answered by the
// family, after the row-like guard `session` and the family's own checks, with `unknown`.
struct MethodPrefix {
  std::string_view prefix;
  SessionGuard session = SessionGuard::None;
  const char* unknown = "Unknown method";
};

namespace method {

// The update handshake: outside the work gate, the human only.
inline constexpr MethodInfo kUpdatePrepare{.name = "update.prepare", .handshake = true};
inline constexpr MethodInfo kUpdateCancel{.name = "update.cancel", .handshake = true};
inline constexpr MethodInfo kUpdateShutdown{.name = "update.shutdown", .handshake = true};

// The cloud account and workspace sync. Secret: the account's passwords (login, register,
// password) and its token (given, saved or dropped by these; the saved state carries it). The
// status carries neither; the sync carries the workspace, whose private values stay behind, and
// its exchange with the service wipes what the HTTP client frees.
inline constexpr MethodInfo kCloudStatus{.name = "cloud.status"};
inline constexpr MethodInfo kCloudLogin{.name = "cloud.login", .wake = true, .secret = true};
inline constexpr MethodInfo kCloudRegister{.name = "cloud.register", .wake = true, .secret = true};
inline constexpr MethodInfo kCloudLogout{.name = "cloud.logout", .secret = true};
inline constexpr MethodInfo kCloudRevoke{.name = "cloud.revoke", .secret = true};
inline constexpr MethodInfo kCloudDevices{.name = "cloud.devices", .secret = true};
inline constexpr MethodInfo kCloudPassword{.name = "cloud.password", .secret = true};
inline constexpr MethodInfo kCloudConfigure{.name = "cloud.configure", .wake = true, .secret = true};
inline constexpr MethodInfo kCloudSync{.name = "cloud.sync", .wake = true};

// The credential vault. Secret: its password, its key and the credentials it holds; the status
// only looks whether the vault file is there.
inline constexpr MethodInfo kCloudVaultStatus{.name = "cloud.vault.status"};
inline constexpr MethodInfo kCloudVaultEnable{.name = "cloud.vault.enable", .wake = true, .desktopTimeoutSeconds = 180, .secret = true};
inline constexpr MethodInfo kCloudVaultUnlock{.name = "cloud.vault.unlock", .wake = true, .desktopTimeoutSeconds = 180, .secret = true};
inline constexpr MethodInfo kCloudVaultLock{.name = "cloud.vault.lock", .wake = true, .desktopTimeoutSeconds = 180, .secret = true};
inline constexpr MethodInfo kCloudVaultSync{.name = "cloud.vault.sync", .wake = true, .secret = true};
inline constexpr MethodInfo kCloudVaultConfigure{.name = "cloud.vault.configure", .wake = true, .secret = true};

// Chunked uploads.
inline constexpr MethodInfo kFilesUploadBegin{.name = "files.upload.begin", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesUploadChunk{.name = "files.upload.chunk", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesUploadCommit{.name = "files.upload.commit", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesUploadCancel{.name = "files.upload.cancel"};

// Chunked downloads and archive jobs.
inline constexpr MethodInfo kFilesDownloadBegin{.name = "files.download.begin", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesDownloadRead{.name = "files.download.read", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesDownloadCancel{.name = "files.download.cancel"};
inline constexpr MethodInfo kFilesArchiveBegin{.name = "files.archive.begin", .session = SessionGuard::Open};
inline constexpr MethodInfo kFilesArchiveStatus{.name = "files.archive.status", .session = SessionGuard::Known};
inline constexpr MethodInfo kFilesArchiveCancel{.name = "files.archive.cancel"};

// Pinned paths and saved file versions.
inline constexpr MethodInfo kFilePinList{.name = "file.pin.list", .mcp = true};
inline constexpr MethodInfo kFilePinUpsert{.name = "file.pin.upsert"};
inline constexpr MethodInfo kFilePinDelete{.name = "file.pin.delete"};
inline constexpr MethodInfo kFileHistoryList{.name = "file.history.list", .mcp = true, .session = SessionGuard::Known};
// The version id is checked before the session is looked up, so the handler looks it up.
inline constexpr MethodInfo kFileHistoryRead{.name = "file.history.read", .mcp = true};

// The catalogue of connections and keys. Secret: the private key that key.generate makes and
// the one key.install logs in with. Connections carry a key's path, never a key.
inline constexpr MethodInfo kKeyList{.name = "key.list"};
inline constexpr MethodInfo kKeyGenerate{.name = "key.generate", .wake = true, .secret = true};
inline constexpr MethodInfo kConnectionList{.name = "connection.list", .mcp = true};
inline constexpr MethodInfo kConnectionUpsert{.name = "connection.upsert", .wake = true};
inline constexpr MethodInfo kConnectionDelete{.name = "connection.delete", .wake = true};
inline constexpr MethodInfo kKeyInstall{.name = "key.install", .session = SessionGuard::Known, .wake = true, .secret = true};

// SSH sessions. Secret: session.open's password and passphrase, and the key file and vault
// credentials its login reads.
inline constexpr MethodInfo kSessionOpen{.name = "session.open", .wake = true, .secret = true};
inline constexpr MethodInfo kSessionList{.name = "session.list", .mcp = true};
inline constexpr MethodInfo kSessionRead{.name = "session.read", .mcp = true, .session = SessionGuard::Known};
inline constexpr MethodInfo kSessionWrite{.name = "session.write", .session = SessionGuard::Known};
inline constexpr MethodInfo kSessionResize{.name = "session.resize", .session = SessionGuard::Known};
inline constexpr MethodInfo kSessionPolicy{.name = "session.policy", .session = SessionGuard::Known};
inline constexpr MethodInfo kSessionTakeover{.name = "session.takeover", .session = SessionGuard::Known};
inline constexpr MethodInfo kSessionClose{.name = "session.close", .session = SessionGuard::Known};

// Agent operations.
inline constexpr MethodInfo kOperationGet{.name = "operation.get", .mcp = true};
inline constexpr MethodInfo kOperationList{.name = "operation.list"};
inline constexpr MethodInfo kOperationApprove{.name = "operation.approve"};
inline constexpr MethodInfo kOperationInterrupt{.name = "operation.interrupt", .mcp = true};
inline constexpr MethodInfo kOperationRun{.name = "operation.run", .mcp = true, .session = SessionGuard::Known};

// Remote text files.
inline constexpr MethodInfo kFilesList{.name = "files.list", .session = SessionGuard::Known};
inline constexpr MethodInfo kFilesRead{.name = "files.read", .mcp = true, .session = SessionGuard::Known};
inline constexpr MethodInfo kFilesWrite{.name = "files.write", .session = SessionGuard::Known};

// Metrics, network, health checks and presets.
inline constexpr MethodInfo kHealthGet{.name = "health.get", .mcp = true};
inline constexpr MethodInfo kPresetList{.name = "preset.list", .mcp = true};
inline constexpr MethodInfo kPresetPrepare{.name = "preset.prepare", .mcp = true};
inline constexpr MethodInfo kMetricsGet{.name = "metrics.get", .session = SessionGuard::Known};
inline constexpr MethodInfo kNetworkGet{.name = "network.get", .session = SessionGuard::Known};

// Projects. Secret: a save, a restore or a deletion carries or drops runbook parameter defaults
// that stay on this machine (the private values of the cloud form); reads give back only what the
// store keeps in memory anyway.
inline constexpr MethodInfo kProjectList{.name = "project.list", .mcp = true};
inline constexpr MethodInfo kProjectUpsert{.name = "project.upsert", .mcp = true, .wake = true, .secret = true};
inline constexpr MethodInfo kProjectDelete{.name = "project.delete", .mcp = true, .wake = true, .secret = true};
inline constexpr MethodInfo kProjectContext{.name = "project.context", .mcp = true};
inline constexpr MethodInfo kProjectHistory{.name = "project.history", .mcp = true};
inline constexpr MethodInfo kProjectRestore{.name = "project.restore", .mcp = true, .wake = true, .secret = true};
inline constexpr MethodInfo kProjectActivity{.name = "project.activity", .mcp = true};
inline constexpr MethodInfo kProjectActivityAppend{.name = "project.activity.append", .mcp = true};
inline constexpr MethodInfo kProjectRunbookPrepare{.name = "project.runbook.prepare", .mcp = true};

// The prefix families, most specific first.
inline constexpr MethodPrefix kCloudVaultPrefix{"cloud.vault.", SessionGuard::None, "Unknown credential vault method"};
inline constexpr MethodPrefix kCloudPrefix{"cloud.", SessionGuard::None, "Unknown cloud method"};
inline constexpr MethodPrefix kUploadPrefix{"files.upload.", SessionGuard::Open, "Unknown upload method"};
inline constexpr MethodPrefix kDownloadPrefix{"files.download.", SessionGuard::Open, "Unknown file transfer method"};
inline constexpr MethodPrefix kArchivePrefix{"files.archive.", SessionGuard::Open, "Unknown file transfer method"};

}  // namespace method

// All rows, in the order of the table.
std::span<const MethodInfo* const> methodTable();
// The row of exactly this name (case-sensitive), or null.
const MethodInfo* findMethodInfo(std::string_view name);
// Whether the actor "mcp" may call the method; unknown names may not.
bool mcpAllowed(std::string_view name);
// The prefix family that claims a name (most specific first), or null.
const MethodPrefix* findMethodPrefix(std::string_view name);

}  // namespace kv
