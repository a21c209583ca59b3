#include "src/cloud_journal.hpp"

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/wipe.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/cloud_types.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace kv {
namespace {

RPCError storageError(const char* message) { return cloudFailure(code::CLOUD_STORAGE_ERROR, message); }

std::string pathOf(const std::string& dataDir, const char* name) { return dataDir + "/" + name; }

bool validJSON(std::string_view text) {
  JsonReader r(text);
  return r.peek() >= 0 && r.skip() && r.expectEnd();
}

bool missing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Deletes the file; one that is not there counts as deleted.
Err removeIfPresent(const std::string& path) {
  if (missing(path)) return std::nullopt;
  return RemoveFile(path);
}

void wipeBackups(CloudRollback& j) {
  for (auto& f : j.files) wipeString(f.data);  // cloud-private.json holds the token
}

}  // namespace

std::string encodeCloudRollback(const CloudRollback& j) {
  std::string out = "{\"version\":1,\"files\":{";
  for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += kCloudCommittedFiles[i];
    out += "\":{\"exists\":";
    const CloudBackupFile& f = j.files[i];
    out += f.exists ? "true" : "false";
    if (f.exists && !f.data.empty()) {
      out += ",\"data\":";
      out += f.data;
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::optional<CloudRollback> decodeCloudRollback(std::string_view text) {
  int64_t version = 0;
  RawJSON files;
  Decoder top;
  top.field("version", &version).field("files", &files);
  if (top.decode(text) || version != 1 || files.text.empty()) return std::nullopt;
  auto members = parseJSON(files.text);
  if (!members || !members->is_object() || members->size() != kCloudCommittedFiles.size()) return std::nullopt;
  CloudRollback out;
  std::array<RawJSON, 3> raw;
  Decoder each;
  for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i) {
    if (!members->contains(kCloudCommittedFiles[i])) return std::nullopt;
    each.field(kCloudCommittedFiles[i], &raw[i]);
  }
  if (each.decode(files.text)) return std::nullopt;
  for (size_t i = 0; i < raw.size(); ++i) {
    const Json& member = (*members)[kCloudCommittedFiles[i]];
    bool exists = false;
    RawJSON data;
    Decoder d;
    d.field("exists", &exists).field("data", &data);
    if (!member.is_object() || d.decode(raw[i].text)) return std::nullopt;
    if (exists) {
      if (data.text.empty()) {
        auto it = member.find("data");
        if (it == member.end()) return std::nullopt;
        data.text = "null";
      }
      if (!validJSON(data.text)) return std::nullopt;
    }
    out.files[i] = {exists, exists ? std::move(data.text) : std::string()};
  }
  return out;
}

Err restoreCloudFiles(const std::string& dataDir, const CloudRollback& j, const CloudFileWriter& write) {
  Err first;
  for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i) {
    const std::string path = pathOf(dataDir, kCloudCommittedFiles[i]);
    Err err = j.files[i].exists ? write(path, j.files[i].data) : removeIfPresent(path);
    if (err && !first) first = err;
  }
  if (first) return first;
  return removeIfPresent(pathOf(dataDir, kCloudRollbackFile));
}

namespace {

struct WipedBackup {
  CloudRollback j;
  ~WipedBackup() { wipeBackups(j); }
};

constexpr size_t kStateFile = 2;  // cloud-private.json

// Reads committed file i as its backup and tells whether `content` changes it.
Err backUp(const std::string& dataDir, size_t i, const std::string& content, CloudRollback& backup, bool& changed,
           const CloudStateText& stateNow) {
  auto file = readLocalFile(pathOf(dataDir, kCloudCommittedFiles[i]), {kCloudRollbackBytes, false, true});
  changed = true;
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (file.failed == FileCheck::kTooLarge) return storageError("Cloud recovery journal exceeds local limits");
  if (!file) return storageError("Could not prepare synchronized data");
  // The new content is valid JSON of our own encoding: equal bytes need no check of their own.
  changed = file.value != content;
  // An empty catalogue file loads as an empty catalogue: restoring its absence gives the same.
  if (i == 0 && file.value.empty()) return std::nullopt;
  if (changed && !validJSON(file.value)) {
    wipeString(file.value);
    // A damaged cloud state is the state in memory, which the commit writes whole again.
    std::optional<std::string> now = i == kStateFile && stateNow ? stateNow() : std::nullopt;
    if (!now) return storageError("Saved data is invalid; cloud import was cancelled");
    file.value = std::move(*now);
  }
  backup.files[i] = {true, std::move(file.value)};
  return std::nullopt;
}

RPCError notCommitted() { return storageError("Cloud import was not committed; local data was preserved"); }

// Writes the one file that changes. Its own atomic write is all-or-nothing, so the files are all
// old or all new at every moment without a journal; a failed write puts that file back, and
// `restoreFailed` tells that this failed too (the next start still finds the file old or new).
Err commitOneFile(const std::string& dataDir, size_t i, const std::string& content, const CloudBackupFile& backup,
                  const CloudFileWriter& write, bool& restoreFailed) {
  const std::string path = pathOf(dataDir, kCloudCommittedFiles[i]);
  if (!write(path, content)) return std::nullopt;
  if (backup.exists ? write(path, backup.data) : removeIfPresent(path)) restoreFailed = true;
  return notCommitted();
}

}  // namespace

Err commitCloudFiles(const std::string& dataDir, const std::array<std::string, 3>& contents,
                     const CloudFileWriter& write, bool& restoreFailed, const CloudStateText& stateNow) {
  restoreFailed = false;
  WipedBackup backup;
  // A file whose bytes on disk are already the new ones is left alone; only two or more changing
  // files need the journal.
  std::array<bool, 3> changed{};
  size_t changes = 0;
  for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i) {
    if (Err err = backUp(dataDir, i, contents[i], backup.j, changed[i], stateNow)) return err;
    changes += changed[i] ? 1 : 0;
  }
  if (changes == 0) return std::nullopt;
  if (changes == 1) {
    const size_t i = static_cast<size_t>(std::find(changed.begin(), changed.end(), true) - changed.begin());
    return commitOneFile(dataDir, i, contents[i], backup.j.files[i], write, restoreFailed);
  }

  const std::string journalPath = pathOf(dataDir, kCloudRollbackFile);
  std::string journal = encodeCloudRollback(backup.j);
  Err journalFailed;
  if (journal.size() > kCloudRollbackBytes) journalFailed = storageError("Cloud recovery journal exceeds local limits");
  else if (atomicJSONBytes(journalPath, journal)) journalFailed = storageError("Could not prepare cloud recovery journal");
  wipeString(journal);
  if (journalFailed) return journalFailed;

  bool written = true;
  for (size_t i = 0; i < kCloudCommittedFiles.size() && written; ++i)
    if (changed[i]) written = !write(pathOf(dataDir, kCloudCommittedFiles[i]), contents[i]);
  if (written && !RemoveFile(journalPath)) return std::nullopt;
  if (restoreCloudFiles(dataDir, backup.j, write)) restoreFailed = true;
  return notCommitted();
}

Err commitCloudStateFile(const std::string& dataDir, const std::string& content, const CloudFileWriter& write,
                         bool& restoreFailed, const CloudStateText& stateNow) {
  restoreFailed = false;
  WipedBackup backup;
  bool changed = false;
  if (Err err = backUp(dataDir, kStateFile, content, backup.j, changed, stateNow)) return err;
  if (!changed) return std::nullopt;
  return commitOneFile(dataDir, kStateFile, content, backup.j.files[kStateFile], write, restoreFailed);
}

Err recoverCloudTransactionIn(const std::string& dataDir) {
  auto file = readLocalFile(pathOf(dataDir, kCloudRollbackFile), {kCloudRollbackBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (file.failed == FileCheck::kTooLarge) return storageError("Invalid cloud recovery journal");
  if (!file) return storageError("Cannot recover interrupted cloud import");
  auto journal = decodeCloudRollback(file.value);
  wipeString(file.value);
  if (!journal) return storageError("Invalid cloud recovery journal");
  Err restored = restoreCloudFiles(dataDir, *journal, atomicJSONBytes);
  wipeBackups(*journal);
  if (restored) return storageError("Cannot recover interrupted cloud import");
  return std::nullopt;
}

}  // namespace kv
