// Uploads: local files picked in the dialog or dropped on "main" are checked, opened and kept open
// as pending files (the page sees only ids, names and sizes); upload_start turns one into a job
// whose worker streams the open file through the runtime's chunked upload methods.
//
// Locks, each a Guarded (a holder that fails breaks it; later users answer "Очередь недоступна"):
// `batches` before `pending`; `jobs` before a job's status and before `pending`. The worker takes
// only its job's status lock, briefly, never while it waits for the runtime or for a choice.
#pragma once

#include "desktop/core/app_state.hpp"
#include "desktop/src/transfer_sync.hpp"
#include "base/errors.hpp"
#include "platform/fd.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::desktop {

struct RuntimeService;

inline constexpr size_t kMaxPendingFiles = 128;
inline constexpr size_t kMaxExaminedPaths = 129;  // one more than fits, so an over-full choice reports the limit
inline constexpr size_t kMaxDropBatches = 8;
inline constexpr size_t kMaxDiscardIds = 128;
inline constexpr auto kPendingExpiry = std::chrono::seconds(900);
inline constexpr auto kCollectLimit = std::chrono::seconds(30);
inline constexpr size_t kMaxActiveUploads = 8;
inline constexpr size_t kMaxFinishedUploads = 100;
inline constexpr auto kUploadPruneAge = std::chrono::seconds(3600);
inline constexpr auto kConflictWait = std::chrono::seconds(240);
inline constexpr uint64_t kUploadChunkBytes = 262144;
inline constexpr uint64_t kMaxTransferFileBytes = 17179869184ULL;  // 16 GiB
inline constexpr uint64_t kTransferRequestSeconds = 120;
inline constexpr const char* kFilesDroppedEvent = "kestrelvane-files-dropped";
inline constexpr const char* kUploadDialogTitle = "Выберите файлы для загрузки на сервер";

using SteadyClock = std::chrono::steady_clock;

// One opened local file. Letting it go closes the file; the path itself is not kept.
struct PendingFile {
  std::string id;
  std::string name;
  uint64_t size = 0;
  SteadyClock::time_point created;
  UniqueFd fd;
  // What the end-of-upload check compares: Linux cannot keep writers out of an open file, so the
  // change time (which nobody can set back) stands beside the modification time.
  struct timespec lastWrite {};
  struct timespec changed {};
};

struct SelectedFile {
  std::string id;
  std::string name;
  uint64_t size = 0;
};
struct RejectedFile {
  std::string name;
  std::string error;
};
struct FileSelection {
  std::vector<SelectedFile> files;
  std::vector<RejectedFile> rejected;
};
Json serialize_file_selection(const FileSelection& s);

struct Uploads;

// A drop the page has not collected. Releasing it discards the files of a selection that arrived
// but was not taken, so that no opened file outlives the page's interest in it.
struct PendingBatch {
  std::string batchId;
  Receiver<FileSelection> receiver;
  std::weak_ptr<Uploads> owner;
  ~PendingBatch();
};

struct UploadStatus {
  std::string id;
  std::string name;
  uint64_t total = 0;
  uint64_t bytes = 0;
  std::string state;  // uploading, conflict, cancelling, completed, cancelled, failed
  std::string remoteDir;
  std::string sessionId;
  std::optional<std::string> error;
  std::optional<Json> conflict;
  Json toJson() const;
};
bool isActiveUploadState(const std::string& state);

struct UploadResolution {
  std::string choice;  // replace, rename, skip
  std::optional<std::string> name;
  std::optional<std::string> revision;
};

struct UploadJob {
  SteadyClock::time_point created;
  Guarded<UploadStatus> status;
  std::atomic<bool> cancelRequested{false};  // written under the status lock
  Sender<UploadResolution> choices;
};

struct Uploads {
  Guarded<std::map<std::string, PendingFile>> pending;
  Guarded<std::deque<std::unique_ptr<PendingBatch>>> batches;
  Guarded<std::map<std::string, std::shared_ptr<UploadJob>>> jobs;
};

// "file_<nanoseconds since 1970>_<process-wide counter>", for file, batch and upload ids.
std::string next_upload_id();
bool is_valid_file_name(std::string_view name);
// The display name of a path: its last component, or "Файл" when it has none or it is not UTF-8.
std::string display_name(const std::string& path);

// Checks and opens the paths, holding the pending lock throughout (including the file work).
FileSelection queue_files(Uploads& u, const std::vector<std::string>& paths);
void discard_pending_files(Uploads& u, const std::vector<SelectedFile>& files);

// The command bodies. Asynchronous ones reply through `done` (a value, or the failure's text).
// The dialog belongs to `window`, the calling page's window.
void uploads_select(AppState& app, const std::string& window, std::function<void(Result<Json>)> done);
void uploads_take_pending(AppState& app, std::optional<std::string> batchId, std::function<void(Result<Json>)> done);
Result<Json> uploads_discard(Uploads& u, const std::vector<std::string>& ids);
// UI thread: a completed drop on `window`; anything but "main" is ignored.
void accept_file_drop(AppState& app, const std::string& window, const std::vector<std::string>& paths);

Result<Json> upload_start(AppState& app, const std::string& selectionId, const std::string& sessionId,
                          const std::string& remoteDir);
Result<Json> upload_status(Uploads& u, const std::string& id);
Result<Json> upload_resolve(Uploads& u, const std::string& id, const std::string& choice,
                            const std::optional<std::string>& name);
Result<Json> upload_cancel(Uploads& u, const std::string& id);
// For the self-updater: any job uploading, in conflict or cancelling.
bool uploads_busy(Uploads& u);

// The worker's share, for upload_start.
struct UploadTask {
  PendingFile file;
  std::shared_ptr<RuntimeService> runtime;
  std::shared_ptr<UploadJob> job;
  Receiver<UploadResolution> choices;
};
void run_upload(UploadTask task);

}  // namespace kv::desktop
