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

Err commitCloudFiles(const std::string& dataDir, const std::array<std::string, 3>& contents,
                     const CloudFileWriter& write, bool& restoreFailed, const std::array<bool, 3>& kept) {
  restoreFailed = false;
  CloudRollback backup;
  struct Wipe {
    CloudRollback& j;
    ~Wipe() { wipeBackups(j); }
  } wipe{backup};
  // A file whose bytes on disk are already the new ones is left alone. Each write is atomic, so
  // when at most one file changes the files are all old or all new at every moment without a
  // journal; only two or more changing files need one.
  std::array<bool, 3> changed{};
  size_t changes = 0;
  // Reads file i as its backup; a file to be written is compared with its new content first.
  auto examine = [&](size_t i) -> Err {
    auto file = readLocalFile(pathOf(dataDir, kCloudCommittedFiles[i]), {kCloudRollbackBytes, false, true});
    changed[i] = !kept[i];
    if (file.failed == FileCheck::kMissing) {
      changes += changed[i] ? 1 : 0;
      return std::nullopt;
    }
    if (file.failed == FileCheck::kTooLarge) return storageError("Cloud recovery journal exceeds local limits");
    if (!file) return storageError("Could not prepare synchronized data");
    // The new content is valid JSON of our own encoding: equal bytes need no check of their own.
    changed[i] = !kept[i] && file.value != contents[i];
    changes += changed[i] ? 1 : 0;
    // An empty catalogue file loads as an empty catalogue: restoring its absence gives the same.
    if (i == 0 && file.value.empty()) return std::nullopt;
    if (changed[i] && !validJSON(file.value)) {
      wipeString(file.value);
      return storageError("Saved data is invalid; cloud import was cancelled");
    }
    backup.files[i] = {true, std::move(file.value)};
    return std::nullopt;
  };
  for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i)
    if (!kept[i])
      if (Err err = examine(i)) return err;
  if (changes == 0) return std::nullopt;
  // A journal puts back all three files: the kept ones are backed up too then.
  if (changes > 1)
    for (size_t i = 0; i < kCloudCommittedFiles.size(); ++i)
      if (kept[i])
        if (Err err = examine(i)) return err;

  const std::string journalPath = pathOf(dataDir, kCloudRollbackFile);
  const bool journaled = changes > 1;
  if (journaled) {
    std::string journal = encodeCloudRollback(backup);
    Err journalFailed;
    if (journal.size() > kCloudRollbackBytes) journalFailed = storageError("Cloud recovery journal exceeds local limits");
    else if (atomicJSONBytes(journalPath, journal)) journalFailed = storageError("Could not prepare cloud recovery journal");
    wipeString(journal);
    if (journalFailed) return journalFailed;
  }

  bool written = true;
  for (size_t i = 0; i < kCloudCommittedFiles.size() && written; ++i)
    if (changed[i]) written = !write(pathOf(dataDir, kCloudCommittedFiles[i]), contents[i]);
  if (written && (!journaled || !RemoveFile(journalPath))) return std::nullopt;
  if (journaled) {
    if (restoreCloudFiles(dataDir, backup, write)) restoreFailed = true;
  } else {
    // The one file is put back; without a journal the next start finds it old or new, never mixed.
    const size_t i = static_cast<size_t>(std::find(changed.begin(), changed.end(), true) - changed.begin());
    const std::string path = pathOf(dataDir, kCloudCommittedFiles[i]);
    if (backup.files[i].exists ? write(path, backup.files[i].data) : removeIfPresent(path)) restoreFailed = true;
  }
  return storageError("Cloud import was not committed; local data was preserved");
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
