// files.list, files.read and files.write: listing folders, reading and saving text files over SFTP.
#include "src/files.hpp"

#include "base/json.hpp"
#include "src/file_history.hpp"
#include "src/method_rows.hpp"
#include "src/session_params.hpp"
#include "src/project_activity.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_access.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <sys/stat.h>

namespace kv {
namespace {

// Special bits add letters in front and do not replace an x: a folder with mode 01777 gives
// "dtrwxrwxrwx", and a character device with 0666 gives "Dcrw-rw-rw-".
std::string modeText(uint32_t m) {
  // At most 16 letters: type and special-bit letters, then the nine permission letters.
  char out[20];
  size_t n = 0;
  const uint32_t type = m & S_IFMT;
  if (type == S_IFDIR) out[n++] = 'd';
  if (type == S_IFLNK) out[n++] = 'L';
  if (type == S_IFBLK || type == S_IFCHR) out[n++] = 'D';
  if (type == S_IFIFO) out[n++] = 'p';
  if (type == S_IFSOCK) out[n++] = 'S';
  if (m & S_ISUID) out[n++] = 'u';
  if (m & S_ISGID) out[n++] = 'g';
  if (type == S_IFCHR) out[n++] = 'c';
  if (m & S_ISVTX) out[n++] = 't';
  // The dash stands in only when no letter was written: a regular file with 0644 gives
  // "-rw-r--r--", but one with 04755 gives "urwxr-xr-x" without a dash.
  if (n == 0) out[n++] = '-';
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit (0400) and moves right to the others' execute bit
  // (0001), in step with the letters of rwx.
  for (int i = 0; i < 9; ++i) out[n++] = (m & (0400u >> i)) ? rwx[i] : '-';
  return std::string(out, n);
}

Json fileEntry(const std::string& dir, const SftpName& n) {
  Json e = Json::object();
  e["name"] = n.filename;
  e["path"] = joinRemote(dir, n.filename);
  // The type bits count only if the server sent permissions; without them the entry is reported as
  // no folder.
  e["isDir"] = n.attrs.has(SftpAttrs::kPermissions) && (n.attrs.permissions & S_IFMT) == S_IFDIR;
  e["size"] = static_cast<int64_t>(n.attrs.size);
  e["mode"] = modeText(n.attrs.permissions);
  e["modified"] = formatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(n.attrs.mtime)));
  return e;
}

// Attributes without permissions count as not regular, so callers refuse a file whose type the
// server did not tell.
bool regularFile(const SftpAttrs& a) { return a.has(SftpAttrs::kPermissions) && (a.permissions & S_IFMT) == S_IFREG; }

RPCError sensitive(const char* m) { return {code::SENSITIVE_FILE, m, {}}; }

using FileCall = FamilyCall<FileWorkspaceState>;

// The parameters of files.list, files.read and files.write.
struct FileParams {
  std::string sessionId;
  std::string path;
  std::string content;
  std::string revision;
};

// Decodes through the parameter set shared with other session methods and keeps four members. On
// an error p is left as it was.
Err decodeFileParams(std::string_view raw, FileParams& p) {
  SessionParams all;
  if (auto err = decodeSessionParams(raw, all)) return err;
  p = {std::move(all.sessionId), std::move(all.path), std::move(all.content), std::move(all.revision)};
  return std::nullopt;
}

// The path is cleaned before any SFTP work, then resolved on the server. Entry paths are built on
// the resolved folder, so they do not depend on how the request spelled it.
Result<Json> fileList(FileCall& call, const SessionPtr& s, const FileParams& p) {
  auto path = cleanRemote(p.path);
  if (!path) return path.error();
  return withSFTP(call.services.taskStarter(), s, [path = *path](SftpClient& c, Deadline d, RemoteTemporaries&) -> Result<Json> {
    auto resolved = c.realpath(path, d);
    if (!resolved) return resolved.error();
    auto dir = c.opendir(*resolved, d);
    if (!dir) return dir.error();
    // Ties the open folder to this scope, so the early returns below need no close of their own.
    ScopedHandle handle(c, *dir);
    Json entries = Json::array();
    // {"path":…,"entries":[…]}: the frame, then each entry and its comma.
    size_t bytes = encodeJSON(Json{{"path", *resolved}, {"entries", Json::array()}}).value_or("").size();
    // Each READDIR brings a part of the folder: its limit counts from the reply before it.
    for (;;) {
      auto batch = c.readdir(*dir, sinceLastReplyRequest());
      if (!batch) return batch.error();
      // An empty batch marks the end of the folder.
      if (batch->empty()) break;
      for (const auto& n : *batch) {
        if (n.filename == "." || n.filename == "..") continue;
        // Checked before the entry is added: exactly kMaxListingEntries fit, and one more refuses
        // the whole listing instead of returning a shortened one.
        if (entries.size() >= kMaxListingEntries)
          return RPCError{code::LIMIT_EXCEEDED, "A folder listing is limited to 100000 entries", {}};
        Json e = fileEntry(*resolved, n);
        bytes += encodeJSON(e).value_or("").size() + 1;
        if (bytes >= kMaxListingBytes) return RPCError{code::LIMIT_EXCEEDED, "A folder listing is limited to 15 MiB", {}};
        entries.push_back(std::move(e));
      }
    }
    return Json{{"path", *resolved}, {"entries", std::move(entries)}};
  }, SftpLimit::SinceLastReply);
}

// A read through MCP passes more gates than one by a person: the requested name, the resolved
// name, the file type and the content are each checked, since any one of them alone can miss a
// secret.
Result<Json> fileRead(FileCall& ctx, const SessionPtr& s, const FileParams& p) {
  if (auto err = canRead(*s, ctx.actor)) return *err;
  auto path = cleanRemote(p.path);
  if (!path) return path.error();
  const bool mcp = ctx.actor == Actor::Mcp;
  if (mcp && sensitivePath(*path)) return sensitive("Private keys and credential files are not exposed through MCP");
  const Actor actor = ctx.actor;
  return withSFTP(ctx.services.taskStarter(), s, [path = *path, mcp, actor, s](SftpClient& c, Deadline d, RemoteTemporaries&) -> Result<Json> {
    auto resolved = c.realpath(path, d);
    if (!resolved) return resolved.error();
    // Repeated on the resolved path because a link with a harmless name may lead to a credential
    // file.
    if (mcp && sensitivePath(*resolved)) return sensitive("Credential files are not exposed through MCP");
    if (mcp) {
      // The type is checked before the content is read, so a special file is refused without being
      // opened.
      auto attrs = c.lstat(*resolved, d);
      if (!attrs) return attrs.error();
      if (!regularFile(*attrs))
        return sensitive("Only regular text files are exposed through MCP; symbolic links and special files are excluded");
    }
    auto content = readRemote(c, *resolved, kEditorLimitBytes, d);
    if (!content) return content.error();
    if (!textFile(*content)) return RPCError{code::BINARY_FILE, "This file is not UTF-8 text", {}};
    if (mcp && secretContent(*content)) return sensitive("Private key material is not exposed through MCP");
    // Access may have been withdrawn while the file was being read; the content is then dropped,
    // not returned.
    if (auto err = canRead(*s, actor)) return *err;
    return Json{{"path", *resolved}, {"content", *content}, {"revision", revision(*content)}};
  });
}

// Saves only over the revision the caller read. Under one lock the step reads the file again,
// compares revisions, replaces the file and stores the old content, in that order.
Result<Json> fileWrite(FileCall& call, const SessionPtr& s, const FileParams& p) {
  auto path = cleanRemote(p.path);
  if (!path) return path.error();
  if (p.revision.empty())
    return RPCError{code::REVISION_REQUIRED, "Read the file before saving so its revision can be checked", {}};
  // Checked before the server is contacted; content of exactly kEditorLimitBytes is still
  // accepted.
  if (p.content.size() > kEditorLimitBytes || !textFile(p.content))
    return RPCError{code::INVALID_CONTENT, "Only UTF-8 text up to 1 MiB can be saved", {}};
  // Copies, because p belongs to the call and the step may still run after it has returned.
  const std::string expected = p.revision, content = p.content;
  // The step may outlive this call (withSFTP's time limit): it holds the server's own objects only.
  FileWorkspaceState& workspace = call.state;
  const std::string& dataDir = call.services.dataDirectory();
  auto saved = withSFTP(call.services.taskStarter(), s, [&workspace, &dataDir, s, path = *path, expected, content](SftpClient& c, Deadline d,
                                                                     RemoteTemporaries& temporaries) -> Result<Json> {
    // Held from the check to the history entry. Without it two saves with the same expected
    // revision could both pass the comparison, and the later one would silently overwrite the
    // earlier.
    std::lock_guard<std::mutex> lk(workspace.mu);
    const RPCError unsafe{"UNSAFE_FILE", "Editing symbolic links and special files is not supported", {}};
    auto resolved = c.realpath(path, d);
    if (!resolved) return resolved.error();
    // lstat on the requested path catches a link as its last component, which realpath has already
    // followed. Links among the parent folders are still accepted.
    auto own = c.lstat(path, d);
    if (!own) return own.error();
    if (!regularFile(*own)) return unsafe;
    // The resolved file is examined as well; its permissions are handed to the replacement below.
    auto target = c.lstat(*resolved, d);
    if (!target) return target.error();
    if (!regularFile(*target)) return unsafe;
    // This content serves twice: its revision is compared with the expected one, and after the
    // save it becomes the stored previous version.
    auto current = readRemote(c, *resolved, kEditorLimitBytes, d);
    if (!current) return current.error();
    const std::string currentRevision = revision(*current);
    // The reply carries the current revision, so the client can tell which state it conflicts
    // with.
    if (currentRevision != expected)
      return RPCError{code::REVISION_CONFLICT, "The remote file changed since it was opened. Reload it before saving.",
                      Json{{"revision", currentRevision}}};
    if (auto err = atomicRemote(c, *resolved, content, target->permissions, d, temporaries))
      return RPCError{code::WRITE_FAILED, "Atomic file save failed; the original file was not removed: " + err->text(), {}};
    // Runs after the replacement, so a failure here cannot undo the save; it is reported as a
    // warning in a successful reply.
    auto history = rememberFileVersionLocked(dataDir, s->conn, *resolved, *current, content);
    Json reply = Json::object();
    reply["revision"] = revision(content);
    // False both when storing failed and when the call reported that nothing was stored; only a
    // failure adds the warning.
    reply["historySaved"] = history.ok() && *history;
    if (!history) reply["historyWarning"] = "Файл сохранён, но предыдущую версию не удалось сохранить на этом компьютере.";
    return reply;
  });
  if (!saved) return saved;
  // Reached only after a successful save. For a sensitive path the activity text leaves the file
  // name out.
  call.services.recordActivity(s->conn.id, "file.saved",
                        sensitivePath(*path) ? std::string("Изменён защищённый файл") : "Сохранён файл " + *path,
                        Actor::Human);
  return saved;
}

const MethodRow kRows[] = {
    {method::kFilesList, familyRow<FileWorkspaceState, withParams<decodeFileParams, fileList>>},
    {method::kFilesRead, familyRow<FileWorkspaceState, withParams<decodeFileParams, fileRead>>},
    {method::kFilesWrite, familyRow<FileWorkspaceState, withParams<decodeFileParams, fileWrite>>},
};

}  // namespace

std::span<const MethodRow> fileMethods() { return kRows; }

}  // namespace kv
