// The rollback journal of a workspace commit: the three local files a sync changes together
// (catalog.json, projects.json, cloud-private.json, in this order) are backed up into
// .cloud-rollback.json before the first is written, put back when a write fails, and put back at
// the next start when the process stopped part-way.
//
// The journal is {"version":1,"files":{name:{"exists":bool,"data":<the file's JSON>}}}, compact,
// at most 128 MiB; each file's content is spliced in as it stands, never re-encoded.
#pragma once

#include "base/errors.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::array<const char*, 3> kCloudCommittedFiles = {"catalog.json", "projects.json",
                                                                   "cloud-private.json"};
inline constexpr const char* kCloudRollbackFile = ".cloud-rollback.json";
inline constexpr size_t kCloudRollbackBytes = 128u << 20;

// Writes one whole file (path, bytes); the atomic private write unless a test replaces it.
using CloudFileWriter = std::function<Err(const std::string& path, std::string_view bytes)>;

// The content that cloud-private.json has by the state in memory, or none when it does not
// encode. A commit takes it as the backup of a cloud-private.json that is no longer valid JSON
// (damaged since it was read), so that the commit writes the file whole again instead of
// stopping, and a rollback puts back what memory holds.
using CloudStateText = std::function<std::optional<std::string>()>;

struct CloudBackupFile {
  bool exists = false;
  std::string data;  // the file's JSON text, when it exists
};

// The backups, in the order of kCloudCommittedFiles.
struct CloudRollback {
  std::array<CloudBackupFile, 3> files;
};

std::string encodeCloudRollback(const CloudRollback& j);
// None for a journal that is not valid: not JSON, version not 1, `files` without exactly the three
// names, an existing member without JSON data. Unknown keys are ignored.
std::optional<CloudRollback> decodeCloudRollback(std::string_view text);

// Puts every file back (write the data, or delete a file that did not exist; a missing one counts
// as deleted), going on after a failure; the first failure is returned and the journal stays.
// Otherwise deletes the journal (already missing counts as success).
Err restoreCloudFiles(const std::string& dataDir, const CloudRollback& j, const CloudFileWriter& write);

// Backs up the three files, writes the journal, then the new contents (in file order) through
// `write`, then deletes the journal; after a failed write or deletion, restores the backups.
// `restoreFailed` is set when that restore failed as well: the journal is left for the next start.
// A file whose bytes on disk equal its new content is not written; when at most one file changes
// no journal is written either (that file's own atomic write is all-or-nothing), and a failed
// write puts only that file back. A catalogue or projects file that is not valid JSON stops the
// commit; a cloud-private.json that is not is backed up as `stateNow` gives it.
Err commitCloudFiles(const std::string& dataDir, const std::array<std::string, 3>& contents,
                     const CloudFileWriter& write, bool& restoreFailed, const CloudStateText& stateNow = {});

// The commit of a sync that keeps the catalogue and the projects as they are: cloud-private.json
// alone is written, the other two are neither read nor written. With one file changing, its
// atomic write keeps the three all old or all new at every moment; no journal is written, and a
// failed write puts the file back (`restoreFailed` as above).
Err commitCloudStateFile(const std::string& dataDir, const std::string& content, const CloudFileWriter& write,
                         bool& restoreFailed, const CloudStateText& stateNow = {});

// At start-up, before any of the three files is read: restores from a journal left behind.
Err recoverCloudTransactionIn(const std::string& dataDir);

}  // namespace kv
