// The extract work of an archive job: a remote archive into a new folder beside it.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_access.hpp"
#include "src/ssh_engine.hpp"

namespace kv {

struct FileArchive;
class SftpClient;

// Reads the job's source archive on `c` and creates its entries in a new folder; a clean-up that
// the job's client cannot finish runs on a fresh SFTP access, whose tasks `startTask` starts.
Err extractArchive(const TaskStarter& startTask, FileArchive& job, SftpClient& c, Deadline d);

}  // namespace kv
