// The archive job's record: its status record and the progress its work reports.
#include "src/file_archive_job.hpp"

#include "base/json.hpp"

namespace kv {

Json FileArchive::snapshot() {
  // One lock covers the whole record, so state, error and path belong to the same moment. The
  // mutex is not recursive: the caller must not hold mu already.
  std::lock_guard<std::mutex> lk(mu);
  Json j = Json::object();
  j["jobId"] = id;
  j["state"] = state;
  j["name"] = name;
  j["bytes"] = bytes;
  j["entries"] = entries;
  if (err) {
    j["error"] = err->message;
    j["errorCode"] = err->code;
  }
  if (!warning.empty()) j["warning"] = warning;
  // A warning shows the destination in any state and for either action; without one, only a
  // completed extract does.
  if (!warning.empty() || (action == "extract" && state == "completed")) j["path"] = destination;
  if (action == "pack" && state == "completed" && !local.empty()) j["archiveId"] = id;
  return j;
}

Err FileArchive::stopTest() const {
  if (stop.fired()) return RPCError{code::CANCELLED, "Archive operation cancelled", std::nullopt};
  return std::nullopt;
}

void FileArchive::setBytes(int64_t n) {
  std::lock_guard<std::mutex> lk(mu);
  // n replaces the count, so callers pass the running total, not an increment.
  bytes = n;
}

void FileArchive::setEntries(int64_t n) {
  std::lock_guard<std::mutex> lk(mu);
  entries = n;
}

}  // namespace kv
