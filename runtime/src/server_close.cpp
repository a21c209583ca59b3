// Close: the service's stop at process end, family by family, each after what depends on it: the
// background loop, uploads, transfers and archive jobs, sessions with their operations, the tasks,
// and the vault's key last.
#include "src/server.hpp"

#include "src/cloud_loop.hpp"
#include "src/file_archives.hpp"
#include "src/file_transfers.hpp"
#include "src/operations_rpc.hpp"
#include "src/session_rpc.hpp"
#include "src/upload_rpc.hpp"
#include "src/vault_state.hpp"
#include "src/session_reads.hpp"

#include <vector>

namespace kv {

void Server::Close() {
  stopCloudLoop(*this);
  closeUploads(*this);
  closeSessionFileTransfersAndWait(transfers(), nullptr, std::chrono::seconds(10));
  closeArchives(transfers());
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    all = allSessionsLocked(sessions());
  }
  for (const auto& s : all) closeSession(*this, s);
  waitForTasks(std::chrono::seconds(10));
  stopRunWatchSweep(*this);
  closeVault(vault(), cloud());
}

}  // namespace kv
