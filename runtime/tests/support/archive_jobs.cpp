/*
 * Drives archive jobs through a TransferWorld's calls: a begin reply yields a job id, status polls
 * follow that id to an end state, and a packed zip is fetched in chunks. A refused call comes back
 * as its reply or as error text, so tests can assert on it, while makeArchive throws when its
 * script fails.
 */
#include "support/archive_jobs.hpp"

#include "base/encoding.hpp"
#include "support/process_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kvtest {

kv::Json beginJob(TransferWorld& w, const std::string& path, const std::string& action, const std::string& name) {
  kv::Json p = {{"path", path}, {"action", action}};
  if (!name.empty()) p["name"] = name;
  return w.call("files.archive.begin", p);
}

kv::Json waitJob(TransferWorld& w, const std::string& jobId, std::chrono::milliseconds limit) {
  kv::Json last;
  waitFor([&] {
    kv::Json r = w.call("files.archive.status", {{"jobId", jobId}});
    // An error reply has no "state" at its top level, so value() gives "" and the polling ends at
    // once instead of running to the limit.
    last = r.contains("result") ? r["result"] : r;
    const std::string state = last.value("state", "");
    return state != "working" && state != "cancelling";
  }, limit);
  return last;
}

kv::Json runJob(TransferWorld& w, const std::string& path, const std::string& action, const std::string& name) {
  kv::Json begun = beginJob(w, path, action, name);
  // A refused begin carries no job id, so there is nothing to poll.
  if (!begun.contains("result")) return begun;
  return waitJob(w, begun["result"]["jobId"]);
}

std::string downloadArchive(TransferWorld& w, const std::string& archiveId, const std::string& out) {
  kv::Json b = w.call("files.download.begin", {{"archiveId", archiveId}});
  if (!b.contains("result")) return w.errorOf(b);
  const std::string id = b["result"]["downloadId"];
  std::ofstream f(out, std::ios::binary);
  // The server names each next offset, so the loop assumes no chunk size. A failure partway leaves
  // the bytes written so far in `out`.
  for (int64_t offset = 0;;) {
    kv::Json r = w.call("files.download.read", {{"downloadId", id}, {"offset", offset}});
    if (!r.contains("result")) return w.errorOf(r);
    auto data = kv::base64Decode(r["result"]["data"].get<std::string>());
    f.write(data->data(), static_cast<std::streamsize>(data->size()));
    offset = r["result"]["nextOffset"];
    if (r["result"]["eof"] == true) break;
  }
  return "";
}

void makeArchive(TransferWorld& w, const std::string& caseName, const std::string& out) {
  auto r = run({"python3", std::string(KV_SOURCE_DIR) + "/tests/fixtures/hostile_archives.py", caseName, out},
               std::chrono::seconds(120));
  if (r.status != 0) throw std::runtime_error("hostile_archives.py " + caseName + ": " + r.err);
  w.own(out);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> packZips(const std::string& dataDir) {
  std::vector<std::string> zips;
  for (const auto& n : namesIn(dataDir))
    if (n.rfind(".kestrelvane-archive-", 0) == 0) zips.push_back(n);
  return zips;
}

std::string jobError(const kv::Json& status) {
  // There are two shapes: an error reply holds an object with code and message, a failed job's
  // status holds "errorCode" beside a plain string. {"errorCode":"E","error":"bad"} gives "E bad".
  if (status.contains("error") && status["error"].is_object())
    return status["error"].value("code", "") + " " + status["error"].value("message", "");
  if (!status.contains("errorCode")) return "";
  return status["errorCode"].get<std::string>() + " " + status["error"].get<std::string>();
}

}  // namespace kvtest
