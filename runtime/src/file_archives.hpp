// Archive jobs (files.archive.*): the job's life (file_archives.cpp): begin, status, the expiry of
// its result and the stop at shutdown. The job record and its limits are file_archive_job.hpp, its
// work file_archives_pack.cpp and file_archives_extract.cpp, the rules both works share
// file_archives_rules.hpp, the start-up clean-up file_archives_cache.cpp; the archive formats are
// file_archive_formats.hpp.
//
// Locks: TransferState::mu guards the table; a job's mu guards the fields marked "mu" and is taken after
// TransferState::mu, never before it. The mu is held only for short updates, and by takeArchive while it
// opens and measures the local zip.
#pragma once

#include "base/errors.hpp"
#include "src/file_archive_job.hpp"
#include "src/file_transfers.hpp"
#include "src/session.hpp"
#include "src/sftp_access.hpp"
#include "src/signal.hpp"
#include "src/ssh_engine.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// files.archive.begin: the job is registered and its work runs as a task that `startTask` starts;
// a pack's zip is written in `dataDir`.
Result<Json> beginArchive(TransferState& transfers, const TaskStarter& startTask, const std::string& dataDir,
                          const SessionPtr& s, const TransferParams& p);
// files.archive.status of a job begun by this very session object: ARCHIVE_NOT_FOUND otherwise.
// files.archive.cancel and the hand-over of a packed zip are in file_transfers.hpp.
Result<Json> archiveStatus(TransferState& transfers, const SessionPtr& s, const TransferParams& p);
// At shutdown, after the jobs were stopped: no job expires later, every held zip is deleted.
void closeArchives(TransferState& transfers);
}  // namespace kv
