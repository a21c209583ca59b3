// Downloads: a remote file (or a packed folder) is opened on the runtime, saved where the user
// chooses through a temporary file beside the target, hashed as it is written, checked against
// the runtime's SHA-256 and moved into place only when the target has not changed meanwhile.
//
// Locks: the table before a job's status. `choosingFolder` makes starts, and so save dialogs,
// one at a time.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/src/transfer_sync.hpp"
#include "base/errors.hpp"
#include "platform/fd.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kv::desktop {

struct RuntimeService;

inline constexpr size_t kMaxActiveDownloads = 8;
inline constexpr size_t kMaxDownloadEntries = 100;
inline constexpr auto kDownloadPruneAge = std::chrono::seconds(3600);
inline constexpr uint64_t kDownloadChunkBytes = 262144;
inline constexpr size_t kMaxChunkTextBytes = 524288;
inline constexpr const char* kDownloadTempPrefix = ".kestrelvane-download-";
inline constexpr const char* kSaveDialogTitle = "Сохранить файл с сервера";

struct DownloadStatus {
  std::string id;
  std::string name;
  std::string state;  // downloading, cancelling, completed, failed, cancelled
  uint64_t bytes = 0;
  uint64_t total = 0;
  std::optional<std::string> error;
  Json toJson() const;
};
bool isActiveDownloadState(const std::string& state);

struct DownloadJob {
  std::chrono::steady_clock::time_point created;
  Guarded<DownloadStatus> status;
  std::atomic<bool> cancelRequested{false};  // written under the status lock
};

struct Downloads {
  Guarded<std::map<std::string, std::shared_ptr<DownloadJob>>> jobs;
  std::atomic<bool> choosingFolder{false};
};

// The chosen path at one moment: absent, or a regular file by device, inode, size, modification
// and change time, with its permission bits.
struct TargetState {
  bool absent = true;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  mode_t permissions = 0;  // & 0777
};
bool sameTarget(const TargetState& a, const TargetState& b);
// `name` inside the open folder `dir`, links not followed.
Result<TargetState> inspect_target_path(int dir, const std::string& name);

// The temporary file ".kestrelvane-download-XXXXXX" in `dir`, created new and 0600.
struct TempFile {
  UniqueFd fd;
  std::string name;
};
Result<TempFile> create_download_temp(int dir);
// The two system calls that move a file without replacing one. File systems without them (FAT,
// exFAT, some FUSE mounts) refuse with EINVAL, EPERM or EOPNOTSUPP; tests put failing ones here.
struct NoReplaceCalls {
  int (*rename)(int, const char*, int, const char*, unsigned) = ::renameat2;
  int (*link)(int, const char*, int, const char*, int) = ::linkat;
};
// Moves the finished temporary file onto `target`. When `replaced` is absent nothing is replaced
// (a file that appeared meanwhile is never overwritten) and the file gets 0666 less the umask;
// else it goes over the old file and takes its permission bits. The folder is synced after the
// move.
Err move_into_place(int dir, const TempFile& temp, const std::string& target, const TargetState& replaced,
                    const NoReplaceCalls& calls = {});

// Sends one files.download.* call; the answer's result or the failure's text.
Result<Json> download_request(RuntimeService& rt, const char* method, const Json& params);

// Closes the runtime's side of a download when it goes, whatever the outcome.
class DownloadCancelGuard {
 public:
  DownloadCancelGuard(std::string sessionId, std::string downloadId, std::shared_ptr<RuntimeService> rt)
      : sessionId_(std::move(sessionId)), downloadId_(std::move(downloadId)), rt_(std::move(rt)) {}
  DownloadCancelGuard(DownloadCancelGuard&& o) noexcept = default;
  DownloadCancelGuard(const DownloadCancelGuard&) = delete;
  DownloadCancelGuard& operator=(const DownloadCancelGuard&) = delete;
  ~DownloadCancelGuard();
  const std::string& sessionId() const { return sessionId_; }
  const std::string& downloadId() const { return downloadId_; }
  RuntimeService& runtime() const { return *rt_; }

 private:
  std::string sessionId_;
  std::string downloadId_;
  std::shared_ptr<RuntimeService> rt_;
};

struct DownloadTask {
  DownloadCancelGuard guard;
  UniqueFd dir;
  std::string targetName;
  TargetState chosen;
  TempFile temp;
  std::shared_ptr<DownloadJob> job;
};
void run_download(DownloadTask task);

// download_start: replies the new download's status, null when the user closed the dialog, or
// the failure's text, through `done`.
void download_start(AppState& app, const std::string& window, const std::string& sessionId, const std::string& path,
                    const std::optional<std::string>& archiveId, std::function<void(Result<Json>)> done);
Result<Json> download_status(Downloads& d, const std::string& id);
Result<Json> download_cancel(Downloads& d, const std::string& id);
// For the self-updater: a start under way, an active job, or a broken lock.
bool downloads_busy(Downloads& d);

}  // namespace kv::desktop
