// The extract work of an archive job: a remote archive into a new folder beside it.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_access.hpp"
#include "src/ssh_engine.hpp"

#include <string>

namespace kv {

struct FileArchive;
struct RemoteLeftoverRecord;
class SftpClient;

// Reads the job's source archive on `c` and creates its entries in a new folder; a clean-up that
// the job's client cannot finish runs on a fresh SFTP access, whose tasks `startTask` starts. The
// working folder is recorded in `record` (in the data folder) while it exists, and the working
// folders that earlier runs left on the server are removed first.
Err extractArchive(const TaskStarter& startTask, RemoteLeftoverRecord& record, const std::string& dataDir, FileArchive& job,
                   SftpClient& c, Deadline d);

}  // namespace kv
