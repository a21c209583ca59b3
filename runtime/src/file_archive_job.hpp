// One archive job: its record, shared by the table, its task, its watcher and its timers, and the
// limits of the jobs and of what they read and write. A job's mu guards the fields marked "mu"
// (file_archives.hpp says how it stands to the table's lock).
#pragma once

#include "base/errors.hpp"
#include "src/session.hpp"
#include "src/signal.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kMaxBusyArchives = 2;
inline constexpr size_t kMaxArchiveRecords = 32;
inline constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;       // content, zip, archive file
inline constexpr size_t kMaxArchiveEntries = 10000;
inline constexpr int64_t kMaxTarStreamBytes = (int64_t{1} << 30) + (int64_t{32} << 20);
inline constexpr int64_t kMaxTarTrailerBytes = int64_t{1} << 20;
inline constexpr size_t kMaxArchivePathBytes = 4096;
inline constexpr size_t kMaxArchivePathElements = 64;
inline constexpr size_t kMaxArchiveElementBytes = 255;
inline constexpr std::string_view kArchiveCachePrefix = ".kestrelvane-archive-";
inline constexpr std::string_view kArchiveCacheSuffix = ".zip";

// One archive job, shared by the table, its task, its watcher and its timers.
struct FileArchive {
  std::mutex mu;
  std::string id;
  SessionPtr session;  // compared by identity
  std::string action;  // "pack" or "extract"
  std::string source;  // cleaned remote path
  std::string name;
  std::string state = "working";      // mu
  std::string destination;            // mu
  std::string local;                  // mu: the finished zip while the job holds it
  int64_t bytes = 0;                  // mu
  int64_t entries = 0;                // mu
  std::optional<RPCError> err;        // mu
  std::string warning;                // mu
  bool stopByLostConnection = false;  // mu: stop was fired after the session's connection broke
  OneShot stop;                       // fired once (OneShot::fire is the once-flag)
  OneShot done;                       // fired when the task has ended
  Timer timer;                        // mu: the expiry of the finished result

  // The status record; takes mu.
  Json snapshot();
  // CANCELLED "Archive operation cancelled" once stop has fired.
  Err stopTest() const;
  void setBytes(int64_t n);
  void setEntries(int64_t n);
};

}  // namespace kv
