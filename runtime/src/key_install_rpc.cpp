// key.install: append a managed key to the login's authorized_keys, prove a fresh login with it,
// then switch the saved connection to it.
#include "src/key_install_rpc.hpp"

#include "src/catalog_rpc.hpp"
#include "src/catalog_store.hpp"
#include "src/file_history.hpp"
#include "src/method_rows.hpp"
#include "src/session_params.hpp"
#include "src/server.hpp"
#include "src/sftp_access.hpp"
#include "base/json.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_client.hpp"
#include "src/ssh.hpp"
#include "src/catalog_reads.hpp"
#include "base/text.hpp"

#include <sys/stat.h>

namespace kv {
namespace {

RPCError unsafe(const char* m) { return {code::UNSAFE_FILE, m, {}}; }

// Compares whole lines after trimming, so the same key with options in front or a different
// trailing comment counts as not installed.
bool lineInstalled(std::string_view content, const std::string& keyLine) {
  size_t start = 0;
  // `start` may equal the size: after a final newline the last piece is empty, no newline is
  // found, and the loop ends.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view piece = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (trimSpace(piece) == keyLine) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// The parameters of key.install.
struct KeyInstallParams {
  std::string sessionId;
  std::string keyId;
};

Err decodeKeyInstallParams(std::string_view raw, KeyInstallParams& p) {
  SessionParams all;
  if (auto err = decodeSessionParams(raw, all)) return err;
  p = {std::move(all.sessionId), std::move(all.keyId)};
  return std::nullopt;
}

// Runs in three stages: append over SFTP, log in with the key, save the catalog. A failure returns
// before the next stage, and a line already appended stays on the host. `server.mu` is held only
// in the first lookup and the last stage, not during the network work.
Result<Json> installKey(Server& server, const SessionPtr& s, const KeyInstallParams& p) {
  Key key;
  {
    std::lock_guard<std::mutex> lk(server.mu);
    const Key* managed = findKeyLocked(server.catalog(), p.keyId);
    if (!managed) return RPCError::notFound("Managed key not found");
    // Copied because `managed` points into the catalog, which may change once the lock is
    // released.
    key = *managed;
  }
  const std::string keyLine = trimSpace(key.publicKey);
  auto appended = withSFTP(server.taskStarter(), s, [&server, keyLine](SftpClient& c, Deadline d, RemoteTemporaries&) -> Result<Json> {
    // Held from the check to the append, so that no other holder of this lock changes the file in
    // between.
    std::lock_guard<std::mutex> lk(server.fileWorkspace().mu);
    auto home = c.realpath(".", d);
    if (!home) return home.error();
    const std::string sshDir = joinRemote(*home, ".ssh");
    // lstat does not follow links, so a symlinked .ssh is refused below instead of being written
    // through.
    auto dirAttrs = c.lstat(sshDir, d);
    if (!dirAttrs) {
      if (!dirAttrs.failure().noSuchFile()) return dirAttrs.error();
      if (auto err = c.mkdir(sshDir, SftpAttrs::withPermissions(0700), d)) return err->error;
    } else if ((dirAttrs->permissions & S_IFMT) != S_IFDIR) {
      return unsafe("Remote .ssh must be a real directory");
    }
    // Applied to an existing directory too: sshd in strict mode ignores keys under a directory
    // that others can write to.
    if (auto err = c.setstat(sshDir, SftpAttrs::withPermissions(0700), d)) return err->error;

    const std::string file = joinRemote(sshDir, "authorized_keys");
    auto fileAttrs = c.lstat(file, d);
    std::string content;
    if (fileAttrs) {
      if ((fileAttrs->permissions & S_IFMT) != S_IFREG) return unsafe("authorized_keys must be a regular file");
      auto read = readRemote(c, file, kEditorLimitBytes, d);
      if (!read) return read.error();
      content = std::move(*read);
    } else if (!fileAttrs.failure().noSuchFile()) {
      return fileAttrs.error();
    }
    // A repeated install adds no second line; it only resets the mode, and the login proof still
    // follows.
    if (lineInstalled(content, keyLine)) {
      if (auto err = c.setstat(file, SftpAttrs::withPermissions(0600), d)) return err->error;
      return Json{{"ok", true}};
    }
    // If the file ends in "abc" without a newline, "\n" goes first; otherwise the key would be
    // glued to that entry and spoil both.
    std::string add = (!content.empty() && content.back() != '\n') ? "\n" : "";
    add += keyLine + "\n";
    auto h = c.open(file, kSftpWrite | kSftpCreate | kSftpAppend, SftpAttrs::withPermissions(0600), d);
    if (!h) return h.error();
    // From here errors are kept, not returned, so that the handle is closed on every path.
    Err failure;
    if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(0600), d)) failure = err->error;
    // Replaced by the size fstat reports on the open handle, since the file may have grown after
    // it was read.
    uint64_t end = content.size();
    if (!failure) {
      auto now = c.fstat(*h, d);
      if (now) end = now->size;
      else failure = now.error();
    }
    if (!failure)
      if (auto err = c.write(*h, end, add, d)) failure = err->error;
    // A failed close also fails the install, but does not hide an earlier error.
    if (auto err = c.close(*h, d); err && !failure) failure = err->error;
    if (failure) return *failure;
    return Json{{"ok", true}};
  });
  if (!appended) return appended;

  // Only the key path is filled in, so this login is given no password from here.
  Auth auth;
  auth.keyPath = key.path;
  auto verified = connectVerified("", s->conn, auth, server.hostMu, server.dataDirectory() + "/known_hosts");
  if (!verified)
    return RPCError{code::KEY_VERIFY_FAILED,
                    "The public key was appended but new key authentication failed. The saved connection was not "
                    "changed; its existing login still works.",
                    {}};
  verified->client->close();

  std::lock_guard<std::mutex> lk(server.mu);
  // Looked up afresh, as the connection may have been edited or deleted while the lock was free.
  auto it = server.catalog().connections.find(s->conn.id);
  if (it == server.catalog().connections.end()) return RPCError::notFound("Connection was deleted while installing the key");
  if (it->second.host != s->conn.host || it->second.port != s->conn.port || it->second.user != s->conn.user)
    return RPCError{code::CONNECTION_CHANGED, "The saved target changed; the key was verified only on the original session host", {}};
  // Kept to undo the change in memory when the save fails, so that the catalog does not show a key
  // path that was not stored.
  Connection previous = it->second;
  it->second.keyPath = key.path;
  if (auto err = saveCatalogLocked(server)) {
    it->second = previous;
    return *err;
  }
  return Json{{"verified", true}, {"keyPath", key.path}};
}

Result<Json> installKeyMethod(ServerCall& c, const SessionPtr& s, const KeyInstallParams& p) {
  return installKey(c.server, s, p);
}

const MethodRow kRows[] = {
    // Crosses into the file workspace (its mu is held around the change of authorized_keys) and
    // the known hosts (the host-key lock of the login that proves the key).
    {method::kKeyInstall, serverRow<withParams<decodeKeyInstallParams, installKeyMethod>>},
};

}  // namespace

std::span<const MethodRow> keyInstallMethods() { return kRows; }

}  // namespace kv
