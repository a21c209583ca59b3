// The Server's side of the rollback journal: the start-up recovery and the commit under its locks.
#include "src/server.hpp"

#include "src/atomic_json.hpp"

namespace kv {

Err Server::recoverCloudTransaction(const std::string& dataDir) { return recoverCloudTransactionIn(dataDir); }

Err Server::commitCloudFilesLocked(const std::array<std::string, 3>& contents) {
  if (cloudStorageBlocked)
    return cloudFailure(code::CLOUD_STORAGE_ERROR, "Restart Kestrelvane to recover an interrupted local save");
  bool restoreFailed = false;
  Err err = commitCloudFiles(dataDir, contents, cloudWriteFile ? cloudWriteFile : CloudFileWriter(atomicJSONBytes),
                             restoreFailed);
  // Every local save is refused until a restart retries the recovery from the journal left behind.
  if (restoreFailed) cloudStorageBlocked = true;
  return err;
}

}  // namespace kv
