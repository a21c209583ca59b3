// Archive jobs through the socket, as the desktop Files page drives them: begin, status polls,
// the download of a packed zip by its job id; and the hostile archives of the tests.
#pragma once

#include "support/transfer_world.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kvtest {

// files.archive.begin; the whole reply.
kv::Json beginJob(TransferWorld& w, const std::string& path, const std::string& action, const std::string& name = "");
// Polls files.archive.status every 50 ms until the job has left "working" and "cancelling";
// the last status (or the error reply).
kv::Json waitJob(TransferWorld& w, const std::string& jobId, std::chrono::milliseconds limit = std::chrono::seconds(290));
// Begins a job and waits for it; the final status, or the begin's error reply.
kv::Json runJob(TransferWorld& w, const std::string& path, const std::string& action, const std::string& name = "");
// Downloads a packed zip by its job id into `out`; "" or the "CODE message" of the failure.
std::string downloadArchive(TransferWorld& w, const std::string& archiveId, const std::string& out);
// tests/fixtures/hostile_archives.py CASE OUT, the file then owned by the fixture's login.
void makeArchive(TransferWorld& w, const std::string& caseName, const std::string& out);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir);
// The pack zips in a runtime's data folder.
std::vector<std::string> packZips(const std::string& dataDir);
// The failure of a job's status as "CODE message", or "" when it has none.
std::string jobError(const kv::Json& status);

}  // namespace kvtest
