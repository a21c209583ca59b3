// files.upload.begin / chunk / commit / cancel, the upload table and its idle expiry.
#include "src/upload.hpp"

#include "base/byte_word.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/sha256_stream.hpp"
#include "base/utf8_sequence.hpp"
#include "src/remote_paths.hpp"
#include "src/server.hpp"
#include "src/method_rows.hpp"
#include "src/sftp_access.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

namespace kv {
namespace {

constexpr std::string_view kTempPrefix = ".kestrelvane-upload-";
constexpr uint32_t kNewFileMode = 0644;
constexpr uint32_t kTempMode = 0600;

RPCError uploadChanged(const char* message) { return {code::UPLOAD_CHANGED, message, std::nullopt}; }
RPCError uploadNotFound(const char* message) { return {code::UPLOAD_NOT_FOUND, message, std::nullopt}; }
RPCError chunkTooLarge() { return {code::UPLOAD_CHUNK_TOO_LARGE, "Upload chunks must be at most 256 KiB", std::nullopt}; }

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

// The content of a JSON string literal that the reader has already checked. Plain ASCII without
// escapes is its own content; anything else is decoded by the reader, which also maps bytes that
// are not UTF-8 as it does everywhere.
Err jsonStringText(std::string literal, std::string& out) {
  const std::string_view inner = std::string_view(literal).substr(1, literal.size() - 2);
  // The bytes OR-ed a word at a time tell whether any lies above ASCII.
  uint64_t high = 0;
  size_t i = 0;
  for (uint64_t w; i + 8 <= inner.size(); i += 8) {
    std::memcpy(&w, inner.data() + i, 8);
    high |= w;
  }
  for (; i < inner.size(); ++i) high |= static_cast<unsigned char>(inner[i]);
  const bool plain = byte_word::high(high) == 0 && inner.find('\\') == std::string_view::npos;
  if (plain) {
    literal.pop_back();
    literal.erase(0, 1);
    out = std::move(literal);
    return std::nullopt;
  }
  auto value = parseJSON(literal);
  if (!value || !value->is_string()) return RPCError::invalidParams();
  out = std::move(value->get_ref<std::string&>());
  return std::nullopt;
}

}  // namespace

Err decodeUploadParams(std::string_view raw, UploadParams& out) {
  // The chunk's text is taken as it stands in the request and only unquoted here: a quarter MiB
  // of base64 is not built into a JSON value and copied out of it again.
  RawJSON data;
  Decoder d;
  d.field("sessionId", &out.sessionId)
      .field("uploadId", &out.uploadId)
      .field("path", &out.path)
      .field("name", &out.name)
      .field("size", &out.size)
      .field("offset", &out.offset)
      .field("data", &data)
      .field("overwriteRevision", &out.overwriteRevision);
  if (auto err = d.decode(raw)) return err;
  if (data.text.empty()) return std::nullopt;  // absent or null
  if (data.text.front() != '"') return RPCError::invalidParams();
  return jsonStringText(std::move(data.text), out.data);
}

Err uploadName(std::string_view name) {
  const RPCError bad{code::INVALID_UPLOAD_NAME,
                     "Choose a file name without slashes or line breaks (up to 255 UTF-8 bytes)", std::nullopt};
  if (name.empty() || name.size() > kMaxUploadNameBytes || name == "." || name == "..") return bad;
  for (size_t i = 0; i < name.size();) {
    const size_t n = utf8SequenceAt(name, i);
    if (n == 0) return bad;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return bad;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return bad;
    i += n;
  }
  return std::nullopt;
}

uint64_t revisionMode(uint32_t permissions) {
  uint64_t mode = permissions & 0777;
  if (permissions & S_ISUID) mode += 8388608;
  if (permissions & S_ISGID) mode += 4194304;
  if (permissions & S_ISVTX) mode += 1048576;
  return mode;
}

Result<std::string> uploadRevision(SftpClient& c, const std::string& path, const SftpAttrs& info, Deadline d) {
  auto h = c.open(path, kSftpRead, SftpAttrs{}, d);
  if (!h) return h.error();
  ScopedHandle handle(c, *h);
  Sha256Stream digest;
  digest.update(fmt::format("{}:{}:{}:{}:", baseName(path), info.size, uint64_t{info.mtime} * 1000000000,
                            revisionMode(info.permissions)));
  auto got = c.readStream(*h, 0, kMaxReplaceBytes + 1, [&](std::string_view piece) -> Err {
    digest.update(piece);
    return std::nullopt;
  }, d);
  if (!got) return got.error();
  if (*got != info.size || *got > kMaxReplaceBytes)
    return uploadChanged("The existing file changed while checking it. Retry with another name.");
  auto again = c.lstat(path, d);
  if (!again) return again.error();
  if (!again->isRegular() || again->size != info.size || again->mtime != info.mtime ||
      again->permissions != info.permissions)
    return uploadChanged("The existing file changed while checking it");
  return digest.hexDigest();
}

RPCError uploadConflict(const std::string& path, const SftpAttrs& info, const std::optional<std::string>& revision) {
  Json details = Json::object();
  details["path"] = path;
  details["name"] = baseName(path);
  details["size"] = info.size;
  details["modified"] = formatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(info.mtime)));
  details["canReplace"] = revision.has_value();
  if (revision) {
    details["revision"] = *revision;
  } else {
    details["reason"] = "Для замены файла больше 32 МиБ нужна отдельная проверка. Сохраните под другим именем.";
  }
  return {code::UPLOAD_CONFLICT, "A file with this name already exists or changed. Choose replace, another name, or skip.",
          std::move(details)};
}

Result<uint32_t> uploadDestination(SftpClient& c, const std::string& path, const std::string& approved, Deadline d) {
  auto attrs = c.lstat(path, d);
  if (!attrs) {
    if (!attrs.failure().noSuchFile()) return attrs.error();
    if (approved.empty()) return kNewFileMode;
    return uploadChanged("The approved file was removed. Choose another name and retry.");
  }
  if (!attrs->isRegular())
    return RPCError{code::UNSAFE_FILE,
                    "Uploading over folders, symbolic links, or special files is not supported. Choose another name.",
                    std::nullopt};
  if (attrs->size > kMaxReplaceBytes) return uploadConflict(path, *attrs, std::nullopt);
  auto current = uploadRevision(c, path, *attrs, d);
  if (!current) return current.error();
  if (!approved.empty() && approved == *current) return attrs->permissions & 0777;
  return uploadConflict(path, *attrs, *current);
}


Result<Json> Server::beginUpload(const SessionPtr& s, const UploadParams& p) {
  if (auto err = uploadName(p.name)) return *err;
  if (static_cast<uint64_t>(p.size) > kMaxUploadBytes)
    return RPCError{code::UPLOAD_TOO_LARGE, "Upload files up to 16 GiB individually", std::nullopt};
  auto path = cleanRemote(p.path);
  if (!path) return path.error();
  {
    std::lock_guard<std::mutex> lk(uploadMu);
    if (uploads.size() >= kMaxUploads)
      return RPCError{code::UPLOAD_LIMIT, "Too many active uploads; wait for another upload to finish", std::nullopt};
  }
  auto u = std::make_shared<FileUpload>();
  u->id = newID("upload_");
  u->session = s;
  u->name = p.name;
  u->total = p.size;
  u->expected = p.overwriteRevision;
  u->touched = std::chrono::steady_clock::now();

  auto made = withSFTP(s, [path = *path, name = p.name, expected = p.overwriteRevision](
                              SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
    auto dir = c.realpath(path, d);
    if (!dir) return dir.error();
    auto attrs = c.stat(*dir, d);
    if (!attrs) return attrs.error();
    if (!attrs->isDir()) return RPCError{code::INVALID_PATH, "Upload destination must be a folder", std::nullopt};
    if (auto mode = uploadDestination(c, joinRemote(*dir, name), expected, d); !mode) return mode.error();
    // A fresh name of its own, never the upload id, so that the id tells nothing about the file.
    const std::string temp = joinRemote(*dir, std::string(kTempPrefix) + newID(""));
    temporaries.add(temp);
    auto h = c.open(temp, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttrs::withPermissions(kTempMode), d);
    if (!h) {
      if (h.status() != kSftpOk) temporaries.done(temp);  // refused: nothing was created
      return h.error();
    }
    Err failure;
    if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(kTempMode), d)) failure = err->error;
    if (auto err = c.close(*h, d); err && !failure) failure = err->error;
    if (failure) {
      auto removed = c.remove(temp, d);
      if (!removed || removed->status != kSftpOk) temporaries.done(temp);
      return *failure;
    }
    temporaries.done(temp);  // the upload's own from here on
    return Json{{"dir", *dir}, {"temp", temp}};
  });
  if (!made) return made.error();
  u->dir = (*made)["dir"].get<std::string>();
  u->temp = (*made)["temp"].get<std::string>();

  std::unique_lock<std::mutex> lk(uploadMu);
  if (s->snapshot().status != SessionStatus::Open) {
    lk.unlock();
    cleanupUpload(*u);
    return RPCError::sessionClosed();
  }
  if (uploads.size() >= kMaxUploads) {
    lk.unlock();
    cleanupUpload(*u);
    return RPCError{code::UPLOAD_LIMIT, "Too many active uploads", std::nullopt};
  }
  uploads[u->id] = u;
  u->timer.start(transferTimes.uploadIdle, [this, u] { expireUpload(u); });
  lk.unlock();
  return Json{{"uploadId", u->id},
              {"path", joinRemote(u->dir, u->name)},
              {"bytes", 0},
              {"total", u->total},
              {"maxChunkBytes", kUploadChunkBytes}};
}

Result<std::shared_ptr<FileUpload>> Server::upload(const SessionPtr& s, const std::string& id) {
  std::lock_guard<std::mutex> lk(uploadMu);
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second->session != s)
    return uploadNotFound("Upload expired or belongs to another session");
  return it->second;
}

Result<Json> Server::chunkUpload(const SessionPtr& s, const UploadParams& p) {
  // The size is checked on the text first, so that an oversized request costs no decoding.
  if (p.data.size() > kUploadChunkTextBytes) return chunkTooLarge();
  auto bytes = base64Decode(p.data);
  if (bytes && bytes->size() > kUploadChunkBytes) return chunkTooLarge();
  if (!bytes || bytes->empty())
    return RPCError{code::INVALID_UPLOAD_CHUNK, "Send a nonempty base64 chunk up to 256 KiB", std::nullopt};
  auto found = upload(s, p.uploadId);
  if (!found) return found.error();
  const std::shared_ptr<FileUpload>& u = *found;
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return uploadNotFound("Upload has finished");
  const auto n = static_cast<int64_t>(bytes->size());
  if (p.offset != u->bytes || n > u->total - u->bytes)
    return RPCError{code::UPLOAD_OFFSET, "Chunk offset or size does not match the upload", std::nullopt};
  auto chunk = std::make_shared<std::string>(std::move(*bytes));
  auto wrote = withSFTP(s, [temp = u->temp, offset = u->bytes, chunk](SftpClient& c, Deadline d,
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

Result<Json> Server::commitUpload(const SessionPtr& s, const UploadParams& p) {
  auto found = upload(s, p.uploadId);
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

  auto placed = withSFTP(s, [this, dir = u->dir, temp = u->temp, total = u->total, target, approval](
                                SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
    // Taken inside the step: a step cut at its time limit gives it up once its requests fail.
    std::lock_guard<std::mutex> files(fileMu);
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
  finishUpload(*u);
  recordActivity(s->conn.id, "file.uploaded",
                 sensitivePath(target) ? std::string("Загружен защищённый файл") : "Загружен файл " + target,
                 Actor::Human);
  return Json{{"path", target}, {"size", u->total}};
}

Err Server::cancelUpload(const std::string& id, const std::string& sessionId) {
  std::shared_ptr<FileUpload> u;
  {
    // Released before the upload's mu: finishUpload takes uploadMu again, after that mu.
    std::lock_guard<std::mutex> lk(uploadMu);
    if (auto it = uploads.find(id); it != uploads.end()) u = it->second;
  }
  if (!u) return std::nullopt;
  if (u->session->snapshot().id != sessionId) return uploadNotFound("Upload belongs to another session");
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return std::nullopt;
  finishUpload(*u);
  cleanupUpload(*u);
  return std::nullopt;
}

// The timer stays armed from insertion until the upload finishes (expireUpload re-arms it for the
// rest of the idle time when it fires early), so progress only moves `touched` and no chunk pays
// for a timer of its own.
void Server::touchUpload(const std::shared_ptr<FileUpload>& u) { u->touched = std::chrono::steady_clock::now(); }

void Server::finishUpload(FileUpload& u) {
  u.done = true;
  u.timer.stop();
  std::lock_guard<std::mutex> lk(uploadMu);
  if (auto it = uploads.find(u.id); it != uploads.end() && it->second.get() == &u) uploads.erase(it);
}

void Server::expireUpload(const std::shared_ptr<FileUpload>& u) {
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->done) return;
  const auto idle = std::chrono::steady_clock::now() - u->touched;
  if (idle < transferTimes.uploadIdle) {
    // There was progress meanwhile: wait for the rest of the idle time.
    u->timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(transferTimes.uploadIdle - idle) +
                       std::chrono::milliseconds(1),
                   [this, u] { expireUpload(u); });
    return;
  }
  finishUpload(*u);
  cleanupUpload(*u);
}

void Server::cleanupUpload(const FileUpload& u) {
  withSFTP(u.session, [temp = u.temp](SftpClient& c, Deadline d, RemoteTemporaries& temporaries) -> Result<Json> {
    // Noted until answered: a removal cut off is finished by the access's own clean-up.
    temporaries.add(temp);
    auto removed = c.remove(temp, d);
    if (!removed || removed->status != kSftpOk) temporaries.done(temp);
    return Json::object();
  });
}

void Server::closeUploads() {
  std::vector<std::shared_ptr<FileUpload>> all;
  {
    std::lock_guard<std::mutex> lk(uploadMu);
    for (const auto& [id, u] : uploads) all.push_back(u);
  }
  for (const auto& u : all) cancelUpload(u->id, u->session->snapshot().id);
}

void Server::closeSessionUploads(const SessionPtr& s) {
  std::vector<std::shared_ptr<FileUpload>> mine;
  {
    std::lock_guard<std::mutex> lk(uploadMu);
    for (const auto& [id, u] : uploads)
      if (u->session == s) mine.push_back(u);
  }
  for (const auto& u : mine) cancelUpload(u->id, u->session->snapshot().id);
}

namespace {
template <Result<Json> (Server::*Step)(const SessionPtr&, const UploadParams&)>
Result<Json> uploadStep(MethodCall& c) {
  UploadParams p;
  if (auto err = decodeUploadParams(c.params, p)) return *err;
  return (c.server.*Step)(c.session, p);
}
Result<Json> cancel(MethodCall& c) {
  UploadParams p;
  if (auto err = decodeUploadParams(c.params, p)) return *err;
  if (auto err = c.server.cancelUpload(p.uploadId, p.sessionId)) return *err;
  return Json{{"ok", true}};
}
const MethodRow kRows[] = {
    {method::kFilesUploadBegin, uploadStep<&Server::beginUpload>},
    {method::kFilesUploadChunk, uploadStep<&Server::chunkUpload>},
    {method::kFilesUploadCommit, uploadStep<&Server::commitUpload>},
    {method::kFilesUploadCancel, cancel},
};
Result<Json> unknown(MethodCall& c) {
  UploadParams p;
  if (auto err = decodeUploadParams(c.params, p)) return *err;
  return RPCError::methodNotFound(method::kUploadPrefix.unknown);
}
const PrefixRow kPrefixRows[] = {{method::kUploadPrefix, unknown}};
}  // namespace

std::span<const MethodRow> uploadMethods() { return kRows; }
std::span<const PrefixRow> uploadPrefixes() { return kPrefixRows; }

}  // namespace kv
