// The record of what extractions and uploads make on a server, in the data folder, and the
// removal of what a killed run left (remote_leftovers.hpp).
#include "src/remote_leftovers.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_client.hpp"

#include <algorithm>

namespace kv {
namespace {

constexpr size_t kMaxRecordBytes = 1024 * 1024;
// Removals of a clean-up under way at once.
constexpr size_t kRemovalWindow = 64;
// A working folder holds at most the entries of one extraction and the folders they imply; a
// tree past this is not walked to its end (and is left, still recorded).
constexpr size_t kMaxSweptPaths = 20000;
constexpr size_t kMaxSweptDepth = 80;
constexpr std::string_view kWorkdirPrefix = ".kestrelvane-";
constexpr std::string_view kUploadTempPrefix = ".kestrelvane-upload-";

bool idAfter(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 24 && name.substr(0, prefix.size()) == prefix &&
         lowerHex(name.substr(prefix.size()));
}

using Entry = std::pair<std::string, std::string>;  // (login, path)

std::string recordPath(const std::string& dataDir) { return dataDir + "/" + std::string(kRemoteLeftoverRecordFile); }

std::string_view lastElement(const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); }

// Only absolute paths whose last element is a working folder's or an upload temporary's name are
// taken from the file.
bool recordable(const std::string& path) {
  const std::string_view name = lastElement(path);
  return !path.empty() && path[0] == '/' && cleanPath(path) == path && (isWorkdirName(name) || isUploadTempName(name));
}

// The recorded paths, oldest first; an unreadable or malformed file reads as empty.
std::vector<Entry> readRecord(const std::string& dataDir) {
  std::vector<Entry> out;
  auto file = readLocalFile(recordPath(dataDir), {kMaxRecordBytes, false, true});
  if (!file) return out;
  auto doc = parseJSON(file.value);
  if (!doc || !doc->is_object() || !doc->contains("paths") || !(*doc)["paths"].is_array()) return out;
  for (const auto& f : (*doc)["paths"]) {
    if (!f.is_object() || !f.contains("server") || !f.contains("path")) continue;
    if (!f["server"].is_string() || !f["path"].is_string()) continue;
    Entry e{f["server"].get<std::string>(), f["path"].get<std::string>()};
    if (recordable(e.second)) out.push_back(std::move(e));
  }
  return out;
}

Err writeRecord(const std::string& dataDir, const std::vector<Entry>& entries) {
  Json paths = Json::array();
  for (const auto& [login, path] : entries) paths.push_back(Json{{"server", login}, {"path", path}});
  return atomicJSON(recordPath(dataDir), Json{{"paths", paths}});
}

// The whole tree below `root` in pre-order (a folder before its entries), links and other
// non-folders as files; false when it could not all be listed within the bounds.
bool listTree(SftpClient& c, const std::string& root, size_t depth, std::vector<Created>& out, Deadline d) {
  if (depth > kMaxSweptDepth) return false;
  auto names = c.listDir(root, d);
  if (!names) return names.failure().noSuchFile();
  for (const auto& n : *names) {
    if (n.filename == "." || n.filename == ".." || n.filename.find('/') != std::string::npos) continue;
    if (out.size() >= kMaxSweptPaths) return false;
    const std::string path = root + "/" + n.filename;
    const bool folder = n.attrs.isDir();
    out.push_back({path, folder});
    if (folder && !listTree(c, path, depth + 1, out, d)) return false;
  }
  return true;
}

// Removes one stray, a working folder as a whole tree; true when nothing of it is left. What is
// not of the kind its name says (a link put there, say) is not ours: it is left as it is.
bool removeStray(SftpClient& c, const std::string& path, Deadline d) {
  auto there = c.lstat(path, d);
  if (!there) return there.failure().noSuchFile();
  if (isUploadTempName(lastElement(path))) {
    if (!there->isRegular()) return true;
    auto removed = c.remove(path, d);
    return !removed || removed->noSuchFile();
  }
  if (!there->isDir()) return true;
  std::vector<Created> tree;
  listTree(c, path, 0, tree, d);
  return removeCreated(c, tree, path, d);
}

}  // namespace

// The removals go out a window at a time (each file's REMOVE, each folder's RMDIR) and the server
// takes them in the order sent, so a folder's comes after those of its entries. What a removal
// left (a server that took them in another order, a transport that failed part-way) is tried once
// more one at a time, newest first, a path that is no file as a folder.
bool removeCreated(SftpClient& c, const std::vector<Created>& created, const std::string& root, Deadline d) {
  std::vector<const Created*> left;
  for (size_t end = created.size(); end > 0;) {
    const size_t n = std::min(end, kRemovalWindow);
    std::vector<SftpClient::Request> requests;
    requests.reserve(n);
    for (size_t k = 1; k <= n; ++k) {
      const Created& e = created[end - k];
      requests.push_back(e.folder ? SftpClient::rmdirRequest(e.path) : SftpClient::removeRequest(e.path));
    }
    auto ids = c.sendBatch(requests, d);
    for (size_t k = 1; k <= n; ++k) {
      const Created& e = created[end - k];
      auto err = ids ? c.takeStatus((*ids)[k - 1], "sftp remove " + e.path, d) : SftpErr(SftpError{ids.error(), 0});
      if (err && !err->noSuchFile()) left.push_back(&e);
    }
    end -= n;
  }
  for (const Created* e : left)
    if (c.remove(e->path, d)) c.rmdir(e->path, d);
  auto last = c.rmdir(root, d);
  return !last || last->noSuchFile();
}

bool isWorkdirName(std::string_view name) { return idAfter(name, kWorkdirPrefix); }
bool isUploadTempName(std::string_view name) { return idAfter(name, kUploadTempPrefix); }

Err noteRemoteLeftover(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login, const std::string& path) {
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<Entry> entries = readRecord(dataDir);
  entries.emplace_back(login, path);
  if (entries.size() > kMaxRemoteLeftovers)
    entries.erase(entries.begin(), entries.begin() + static_cast<long>(entries.size() - kMaxRemoteLeftovers));
  if (auto err = writeRecord(dataDir, entries)) return err;
  r.live.emplace(login, path);
  return std::nullopt;
}

void releaseRemoteLeftover(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login, const std::string& path,
                    bool gone) {
  std::lock_guard<std::mutex> lk(r.mu);
  r.live.erase({login, path});
  if (!gone) return;
  std::vector<Entry> entries = readRecord(dataDir);
  const Entry e{login, path};
  entries.erase(std::remove(entries.begin(), entries.end(), e), entries.end());
  // A record that cannot be rewritten keeps the folder: a later sweep finds nothing and crosses it off.
  writeRecord(dataDir, entries);
}

std::vector<std::string> strayRemoteLeftovers(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login) {
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<std::string> out;
  for (const auto& e : readRecord(dataDir))
    if (e.first == login && !r.live.count(e) && std::find(out.begin(), out.end(), e.second) == out.end())
      out.push_back(e.second);
  return out;
}

std::vector<std::string> sweepRemoteLeftovers(RemoteLeftoverRecord& r, const std::string& dataDir, const std::string& login,
                                       SftpClient& c, Deadline d) {
  std::vector<std::string> left;
  for (const std::string& path : strayRemoteLeftovers(r, dataDir, login)) {
    if (removeStray(c, path, d)) releaseRemoteLeftover(r, dataDir, login, path, true);
    else left.push_back(path);
  }
  return left;
}

void sweepRemoteLeftoversLater(RemoteLeftoverRecord& r, const TaskStarter& startTask, const std::string& dataDir,
                        const SessionPtr& s) {
  const std::string login = sftpLogin(*s);
  if (strayRemoteLeftovers(r, dataDir, login).empty()) return;
  startTask([&r, startTask, dataDir, s, login] {
    withSFTP(startTask, s, [&r, dataDir, login](SftpClient& c, Deadline d, RemoteTemporaries&) -> Result<Json> {
      sweepRemoteLeftovers(r, dataDir, login, c, d);
      return Json::object();
    });
  });
}

}  // namespace kv
