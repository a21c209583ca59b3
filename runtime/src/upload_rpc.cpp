// files.upload.begin / chunk / commit / cancel, the upload table's idle expiry and its close hooks.
#include "src/upload_rpc.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "src/file_history.hpp"
#include "src/file_transfers.hpp"
#include "src/method_rows.hpp"
#include "src/remote_leftovers.hpp"
#include "src/remote_paths.hpp"
#include "src/project_activity.hpp"
#include "src/server.hpp"
#include "src/sftp_access.hpp"
#include "src/sftp_client.hpp"
#include "src/upload.hpp"
#include "src/vocabulary.hpp"

namespace kv {
namespace {

constexpr std::string_view kTempPrefix = ".kestrelvane-upload-";
constexpr uint32_t kTempMode = 0600;

RPCError uploadNotFound(const char* message) { return {code::UPLOAD_NOT_FOUND, message, std::nullopt}; }
RPCError chunkTooLarge() { return {code::UPLOAD_CHUNK_TOO_LARGE, "Upload chunks must be at most 256 KiB", std::nullopt}; }

// Regular file of exactly `size` bytes, taken without following links.
Err checkTemporary(SftpClient& c, const std::string& temp, int64_t size, Deadline d) {
  auto attrs = c.lstat(temp, d);
  if (!attrs) return attrs.error();
  if (!attrs->isRegular() || attrs->size != static_cast<uint64_t>(size))
    return uploadChanged("The temporary upload file changed");
  return std::nullopt;
}

// A new file's final step: a hard link where the server has them, else the plain RENAME; neither
// ever replaces an existing file.
Err placeNewFile(SftpClient& c, const std::string& temp, const std::string& target, Deadline d,
                 RemoteTemporaries& temporaries) {
  if (c.hasExtension("hardlink@openssh.com")) {
    auto linked = c.hardlink(temp, target, d);
    if (!linked) {
      // The temporary name is noted until the server has answered its removal.
      temporaries.add(temp);
      auto removed = c.remove(temp, d);
      if (!removed || removed->status != kSftpOk) temporaries.done(temp);
      return std::nullopt;
    }
    // A file system without hard links refuses the link with nothing in the way: then the plain
    // RENAME, which still never replaces, does it. With something in the way the link's error stands.
    auto there = c.lstat(target, d);
    if (there || !there.failure().noSuchFile()) return linked->error;
  }
  if (auto err = c.rename(temp, target, d)) return err->error;
  return std::nullopt;
}

// The upload of that id begun by this very session object.
Result<std::shared_ptr<FileUpload>> findUpload(UploadState& uploads, const SessionPtr& s, const std::string& id) {
  std::lock_guard<std::mutex> lk(uploads.mu);
  auto it = uploads.live.find(id);
  if (it == uploads.live.end() || it->second->session != s)
    return uploadNotFound("Upload expired or belongs to another session");
  return it->second;
}

// The timer stays armed from insertion until the upload finishes (expireUpload re-arms it for the
// rest of the idle time when it fires early), so progress only moves `touched` and no chunk pays
// for a timer of its own. Caller holds u->mu.
void touchUpload(const std::shared_ptr<FileUpload>& u) { u->touched = std::chrono::steady_clock::now(); }

// Caller holds u.mu.
void finishUpload(UploadState& uploads, FileUpload& u) {
  u.done = true;
  u.timer.stop();
  std::lock_guard<std::mutex> lk(uploads.mu);
  if (auto it = uploads.live.find(u.id); it != uploads.live.end() && it->second.get() == &u) uploads.live.erase(it);
}

// The upload is done with its temporary; `gone`: it is no longer on the server.
void releaseTemporary(const FileUpload& u, bool gone) {
  if (u.leftovers) releaseRemoteLeftover(*u.leftovers, u.dataDir, u.login, u.temp, gone);
}

void cleanupUpload(const TaskStarter& startTask, const FileUpload& u) {
  auto removed = withSFTP(startTask, u.session,
                          [temp = u.temp](SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
                            // Noted until answered: a removal cut off is finished by the access's own clean-up.
                            temporaries.add(temp);
                            auto removed = c.remove(temp, d);
                            if (!removed || removed->status != kSftpOk) temporaries.done(temp);
                            return Json{{"gone", !removed || removed->noSuchFile()}};
                          });
  // What is still there stays recorded: the next session to the server removes it.
  releaseTemporary(u, removed && (*removed)["gone"].get<bool>());
}

// What beginning an upload reaches: the uploads, and the transfers, whose times hold an upload's
// idle limit and whose record of remote leftovers holds its temporary. The upload's idle timer
// keeps it until the upload finishes.
using BeginReach = Reach<UploadState, TransferState>;
// What committing one reaches: the file workspace, whose lock the placement holds like every
// replacing step (a saved file and its kept version go together), and the uploads.
using CommitReach = Reach<FileWorkspaceState, UploadState>;

void expireUpload(const BeginReach& r, const std::shared_ptr<FileUpload>& u) {
  const auto idleLimit = uploadIdleLimit(r.state<TransferState>());
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return;
  const auto idle = std::chrono::steady_clock::now() - u->touched;
  if (idle < idleLimit) {
    // There was progress meanwhile: wait for the rest of the idle time.
    u->timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idle) +
                       std::chrono::milliseconds(1),
                   [r, u] { expireUpload(r, u); });
    return;
  }
  finishUpload(r.state<UploadState>(), *u);
  cleanupUpload(r.services().taskStarter(), *u);
}

Err cancelUpload(UploadState& uploads, const TaskStarter& startTask, const std::string& id,
                 const std::string& sessionId) {
  std::shared_ptr<FileUpload> u;
  {
    // Released before the upload's mu: finishUpload takes the table's mu again, after that mu.
    std::lock_guard<std::mutex> lk(uploads.mu);
    if (auto it = uploads.live.find(id); it != uploads.live.end()) u = it->second;
  }
  if (!u) return std::nullopt;
  if (u->session->snapshot().id != sessionId) return uploadNotFound("Upload belongs to another session");
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return std::nullopt;
  finishUpload(uploads, *u);
  cleanupUpload(startTask, *u);
  return std::nullopt;
}

Result<Json> beginUpload(const BeginReach& r, const SessionPtr& s, const UploadParams& p) {
  if (auto err = uploadName(p.name)) return *err;
  if (static_cast<uint64_t>(p.size) > kMaxUploadBytes)
    return RPCError{code::UPLOAD_TOO_LARGE, "Upload files up to 16 GiB individually", std::nullopt};
  auto path = cleanRemote(p.path);
  if (!path) return path.error();
  UploadState& uploads = r.state<UploadState>();
  {
    std::lock_guard<std::mutex> lk(uploads.mu);
    if (uploads.live.size() >= kMaxUploads)
      return RPCError{code::UPLOAD_LIMIT, "Too many active uploads; wait for another upload to finish", std::nullopt};
  }
  auto u = std::make_shared<FileUpload>();
  u->id = newID("upload_");
  u->session = s;
  u->name = p.name;
  u->total = p.size;
  u->expected = p.overwriteRevision;
  u->touched = std::chrono::steady_clock::now();
  u->leftovers = &r.state<TransferState>().remoteLeftovers;
  u->dataDir = r.services().dataDirectory();
  u->login = sftpLogin(*s);

  auto made = withSFTP(r.services().taskStarter(), s, [path = *path, name = p.name, expected = p.overwriteRevision, u](
                              SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
    auto dir = c.realpath(path, d);
    if (!dir) return dir.error();
    auto attrs = c.stat(*dir, d);
    if (!attrs) return attrs.error();
    if (!attrs->isDir()) return RPCError{code::INVALID_PATH, "Upload destination must be a folder", std::nullopt};
    if (auto mode = uploadDestination(c, joinRemote(*dir, name), expected, d); !mode) return mode.error();
    // A fresh name of its own, never the upload id, so that the id tells nothing about the file.
    const std::string temp = joinRemote(*dir, std::string(kTempPrefix) + newID(""));
    // Recorded in the data folder too, before it is made: a kill of this process leaves it to the
    // next session to this server.
    if (auto err = noteRemoteLeftover(*u->leftovers, u->dataDir, u->login, temp)) return *err;
    temporaries.add(temp);
    auto h = c.open(temp, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttrs::withPermissions(kTempMode), d);
    if (!h) {
      const bool refused = h.status() != kSftpOk;  // refused: nothing was created
      if (refused) temporaries.done(temp);
      releaseRemoteLeftover(*u->leftovers, u->dataDir, u->login, temp, refused);
      return h.error();
    }
    Err failure;
    if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(kTempMode), d)) failure = err->error;
    if (auto err = c.close(*h, d); err && !failure) failure = err->error;
    if (failure) {
      auto removed = c.remove(temp, d);
      if (!removed || removed->status != kSftpOk) temporaries.done(temp);
      releaseRemoteLeftover(*u->leftovers, u->dataDir, u->login, temp, !removed || removed->noSuchFile());
      return *failure;
    }
    temporaries.done(temp);  // the upload's own from here on
    return Json{{"dir", *dir}, {"temp", temp}};
  });
  if (!made) return made.error();
  u->dir = (*made)["dir"].get<std::string>();
  u->temp = (*made)["temp"].get<std::string>();

  std::unique_lock<std::mutex> lk(uploads.mu);
  if (s->snapshot().status != SessionStatus::Open) {
    lk.unlock();
    cleanupUpload(r.services().taskStarter(), *u);
    return RPCError::sessionClosed();
  }
  if (uploads.live.size() >= kMaxUploads) {
    lk.unlock();
    cleanupUpload(r.services().taskStarter(), *u);
    return RPCError{code::UPLOAD_LIMIT, "Too many active uploads", std::nullopt};
  }
  uploads.live[u->id] = u;
  u->timer.start(uploadIdleLimit(r.state<TransferState>()), [r, u] { expireUpload(r, u); });
  lk.unlock();
  return Json{{"uploadId", u->id},
              {"path", joinRemote(u->dir, u->name)},
              {"bytes", 0},
              {"total", u->total},
              {"maxChunkBytes", kUploadChunkBytes}};
}

Result<Json> chunkUpload(UploadState& uploads, const TaskStarter& startTask, const SessionPtr& s,
                         const UploadParams& p) {
  // The size is checked on the text first, so that an oversized request costs no decoding.
  if (p.data.size() > kUploadChunkTextBytes) return chunkTooLarge();
  auto bytes = base64Decode(p.data);
  if (bytes && bytes->size() > kUploadChunkBytes) return chunkTooLarge();
  if (!bytes || bytes->empty())
    return RPCError{code::INVALID_UPLOAD_CHUNK, "Send a nonempty base64 chunk up to 256 KiB", std::nullopt};
  auto found = findUpload(uploads, s, p.uploadId);
  if (!found) return found.error();
  const std::shared_ptr<FileUpload>& u = *found;
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return uploadNotFound("Upload has finished");
  const auto n = static_cast<int64_t>(bytes->size());
  if (p.offset != u->bytes || n > u->total - u->bytes)
    return RPCError{code::UPLOAD_OFFSET, "Chunk offset or size does not match the upload", std::nullopt};
  auto chunk = std::make_shared<std::string>(std::move(*bytes));
  auto wrote = withSFTP(startTask, s, [temp = u->temp, offset = u->bytes, chunk](SftpClient& c, Deadline d,
                                                           RemoteTemporaries&) -> Result<Json> {
    if (auto err = checkTemporary(c, temp, offset, d)) return *err;
    auto h = c.open(temp, kSftpWrite, SftpAttrs{}, d);
    if (!h) return h.error();
    // The client splits the chunk into WRITEs within the server's limit. SFTP acknowledges each
    // WRITE whole or refuses it, so a count short of the chunk (UPLOAD_WRITE_FAILED) cannot occur
    // here: a refused piece is the server's error, and the next chunk then finds the temporary
    // longer than the upload and refuses it as changed.
    if (auto err = c.writeAndClose(*h, static_cast<uint64_t>(offset), *chunk, d)) return err->error;
    return Json::object();
  });
  if (!wrote) return wrote.error();
  u->bytes += n;
  touchUpload(u);
  return Json{{"uploadId", u->id}, {"bytes", u->bytes}, {"total", u->total}};
}

Result<Json> commitUpload(const CommitReach& r, const SessionPtr& s, const UploadParams& p) {
  auto found = findUpload(r.state<UploadState>(), s, p.uploadId);
  if (!found) return found.error();
  const std::shared_ptr<FileUpload>& u = *found;
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return uploadNotFound("Upload has finished");
  if (u->bytes != u->total)
    return RPCError{code::UPLOAD_INCOMPLETE, "Upload all file bytes before finishing", std::nullopt};
  std::string name = u->name;
  std::string approval = u->expected;
  if (!p.name.empty() && p.name != u->name) {
    if (auto err = uploadName(p.name)) return *err;
    name = p.name;
    approval.clear();  // a new name starts as a new file
  }
  if (!p.overwriteRevision.empty()) approval = p.overwriteRevision;
  const std::string target = joinRemote(u->dir, name);

  auto placed = withSFTP(r.services().taskStarter(), s, [&workspace = r.lock<FileWorkspaceState>(), dir = u->dir, temp = u->temp,
                                                         total = u->total, target, approval](
                                SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
    // Taken inside the step: a step cut at its time limit gives it up once its requests fail.
    std::lock_guard<std::mutex> files(workspace);
    auto resolved = c.realpath(dir, d);
    if (!resolved) return resolved.error();
    if (*resolved != dir) return uploadChanged("The destination folder changed");
    auto mode = uploadDestination(c, target, approval, d);
    if (!mode) return mode.error();
    if (auto err = checkTemporary(c, temp, total, d)) return *err;
    if (auto err = c.setstat(temp, SftpAttrs::withPermissions(*mode), d)) return err->error;
    if (!approval.empty()) {
      if (!c.hasExtension("posix-rename@openssh.com"))
        return RPCError{code::UPLOAD_REPLACE_UNSUPPORTED,
                        "This server cannot safely replace existing files. Choose another name.", std::nullopt};
      if (auto err = c.posixRename(temp, target, d)) return err->error;
      return Json::object();
    }
    if (auto err = placeNewFile(c, temp, target, d, temporaries)) return *err;
    return Json::object();
  });
  if (!placed) {
    touchUpload(u);
    return placed.error();
  }
  finishUpload(r.state<UploadState>(), *u);
  releaseTemporary(*u, true);
  r.services().recordActivity(
      s->conn.id, "file.uploaded",
      sensitivePath(target) ? std::string("Загружен защищённый файл") : "Загружен файл " + target, Actor::Human);
  return Json{{"path", target}, {"size", u->total}};
}

// Cancels each upload of the list that is still live.
void cancelAll(Server& server, const std::vector<std::shared_ptr<FileUpload>>& list) {
  for (const auto& u : list) cancelUpload(server.uploads(), server.taskStarter(), u->id, u->session->snapshot().id);
}

using UploadCall = FamilyCall<UploadState>;

template <class R, Result<Json> (*Step)(const R&, const SessionPtr&, const UploadParams&)>
Result<Json> uploadStep(ReachCall<R>& c, const SessionPtr& s, const UploadParams& p) {
  return Step(c.reach, s, p);
}

Result<Json> chunk(UploadCall& c, const SessionPtr& s, const UploadParams& p) {
  return chunkUpload(c.state, c.services.taskStarter(), s, p);
}

// No session is looked up first, so a cancel also works after the session has gone.
Result<Json> cancel(UploadCall& c, const SessionPtr&, const UploadParams& p) {
  if (auto err = cancelUpload(c.state, c.services.taskStarter(), p.uploadId, p.sessionId)) return *err;
  return Json{{"ok", true}};
}

const MethodRow kRows[] = {
    {method::kFilesUploadBegin, reachRow<BeginReach, withParams<decodeUploadParams, uploadStep<BeginReach, beginUpload>>>},
    {method::kFilesUploadChunk, familyRow<UploadState, withParams<decodeUploadParams, chunk>>},
    {method::kFilesUploadCommit, reachRow<CommitReach, withParams<decodeUploadParams, uploadStep<CommitReach, commitUpload>>>},
    {method::kFilesUploadCancel, familyRow<UploadState, withParams<decodeUploadParams, cancel>>},
};
Result<Json> unknown(MethodCall&, const SessionPtr&, const UploadParams&) {
  return RPCError::methodNotFound(method::kUploadPrefix.unknown);
}
const PrefixRow kPrefixRows[] = {{method::kUploadPrefix, serviceRow<withParams<decodeUploadParams, unknown>>}};

}  // namespace

bool anyUploadActive(UploadState& uploads) {
  std::lock_guard<std::mutex> lk(uploads.mu);
  return !uploads.live.empty();
}

void closeUploads(Server& server) {
  std::vector<std::shared_ptr<FileUpload>> all;
  {
    std::lock_guard<std::mutex> lk(server.uploads().mu);
    for (const auto& [id, u] : server.uploads().live) all.push_back(u);
  }
  cancelAll(server, all);
}

void closeSessionUploads(Server& server, const SessionPtr& s) {
  std::vector<std::shared_ptr<FileUpload>> mine;
  {
    std::lock_guard<std::mutex> lk(server.uploads().mu);
    for (const auto& [id, u] : server.uploads().live)
      if (u->session == s) mine.push_back(u);
  }
  cancelAll(server, mine);
}

std::span<const MethodRow> uploadMethods() { return kRows; }
std::span<const PrefixRow> uploadPrefixes() { return kPrefixRows; }

}  // namespace kv
