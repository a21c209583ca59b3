// The pack work of an archive job: a remote folder into a local zip in the data folder.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_engine.hpp"

#include <string>

namespace kv {

struct FileArchive;
class SftpClient;

// Walks the job's source folder on `c` and writes its zip into `dataDir`, where the job then
// holds it for its one download.
Err packArchive(const std::string& dataDir, FileArchive& job, SftpClient& c, Deadline d);

}  // namespace kv
