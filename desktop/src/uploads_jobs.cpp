// The upload job table and its four synchronous commands: start, status, resolve, cancel.
#include "desktop/src/uploads.hpp"

#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transfer_jobs.hpp"

#include <algorithm>

namespace kv::desktop {
namespace {

using JobTable = std::map<std::string, std::shared_ptr<UploadJob>>;

bool isFinishedUploadState(const std::string& s) { return s == "completed" || s == "cancelled" || s == "failed"; }

// Removes the jobs created an hour ago or earlier that are not active (or whose lock is broken).
void prune_uploads(JobTable& table, SteadyClock::time_point now) {
  // An active job stays however old it is. Erasing an entry drops only the table's reference; a
  // worker still running holds its own through its task.
  std::erase_if(table, [&](const auto& entry) {
    if (now - entry.second->created < kUploadPruneAge) return false;
    auto status = entry.second->status.lock();
    return !status || !isActiveUploadState((*status)->state);
  });
}

// Keeps at most 100 finished jobs, dropping the oldest.
void trim_finished_uploads(JobTable& table) {
  // The ids are gathered first, so that nothing is erased while the table is being walked. Age
  // means creation time here, not the time the upload finished.
  std::vector<std::pair<SteadyClock::time_point, std::string>> finished;
  for (const auto& [id, job] : table) {
    auto status = job->status.lock();
    if (status && isFinishedUploadState((*status)->state)) finished.emplace_back(job->created, id);
  }
  if (finished.size() <= kMaxFinishedUploads) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With 103 finished jobs, i = 0, 1 and 2 satisfy i + 100 < 103, so the three oldest go.
  for (size_t i = 0; i + kMaxFinishedUploads < finished.size(); ++i) table.erase(finished[i].second);
}

// The caller holds the table's lock, and each status lock is taken in turn, in the documented
// order. A job whose lock is broken is not counted and so occupies none of the active places.
size_t count_active_uploads(JobTable& table) {
  size_t n = 0;
  for (const auto& [id, job] : table) {
    auto status = job->status.lock();
    if (status && isActiveUploadState((*status)->state)) ++n;
  }
  return n;
}

// Lengths are in bytes. The folder must be an absolute path, and a NUL inside it is refused.
bool validDestination(const std::string& sessionId, const std::string& remoteDir) {
  if (sessionId.empty() || sessionId.size() > 128) return false;
  if (remoteDir.empty() || remoteDir[0] != '/' || remoteDir.size() > 4096) return false;
  return remoteDir.find('\0') == std::string::npos;
}

// The table's lock is released on return, so callers work on the job without blocking other
// commands. The shared pointer keeps the job alive even if a later start prunes it from the table.
Result<std::shared_ptr<UploadJob>> find_upload(Uploads& u, const std::string& id) {
  auto jobs = u.jobs.lock();
  if (!jobs) return Error::plain(kQueueUnavailable);
  auto it = (*jobs)->find(id);
  if (it == (*jobs)->end()) return Error::plain("Загрузка не найдена");
  return it->second;
}

Result<Json> upload_snapshot(UploadJob& job) {
  auto status = job.status.lock();
  if (!status) return Error::plain(kQueueUnavailable);
  return (*status)->toJson();
}

}  // namespace

bool isActiveUploadState(const std::string& s) { return s == "uploading" || s == "conflict" || s == "cancelling"; }

Json UploadStatus::toJson() const {
  Json j{{"id", id},       {"name", name},           {"total", total},        {"bytes", bytes},
         {"state", state}, {"remoteDir", remoteDir}, {"sessionId", sessionId}};
  if (error) j["error"] = *error;
  if (conflict) j["conflict"] = *conflict;
  return j;
}

// The table's lock is held from the checks to the return, which makes counting and inserting one
// step: with seven active uploads, two simultaneous starts cannot both become the eighth.
Result<Json> upload_start(AppState& app, const std::string& selectionId, const std::string& sessionId,
                          const std::string& remoteDir) {
  if (!validDestination(sessionId, remoteDir)) return Error::plain("Выберите открытую папку SSH-сессии");
  Uploads& u = *app.uploads;
  auto jobs = u.jobs.lock();
  if (!jobs) return Error::plain(kQueueUnavailable);
  if (app.runtime->installing) return Error::plain("Устанавливается обновление Kestrelvane");
  auto& table = **jobs;
  const auto now = SteadyClock::now();
  prune_uploads(table, now);
  trim_finished_uploads(table);
  if (count_active_uploads(table) >= kMaxActiveUploads) return Error::plain("Одновременно можно загружать до 8 файлов");

  std::optional<PendingFile> file;
  {
    auto pending = u.pending.lock();
    if (!pending) return Error::plain(kQueueUnavailable);
    // Extracting takes the file out of the pending table, so one selection can start only one job;
    // a second start with the same id is told to choose again. This comes after the limit check,
    // so a start refused for too many uploads leaves the file pending for another try.
    auto node = (*pending)->extract(selectionId);
    if (node) file = std::move(node.mapped());
  }
  if (!file) return Error::plain("Выберите файл заново");

  // The job keeps the sending end, for resolve and cancel; the worker's task gets the receiving
  // end.
  auto [sender, receiver] = makeChannel<UploadResolution>();
  auto job = std::make_shared<UploadJob>();
  job->created = now;
  job->choices = std::move(sender);
  Json reply;
  {
    auto status = job->status.lock();
    UploadStatus& s = **status;
    s.id = next_upload_id();
    s.name = file->name;
    s.total = file->size;
    s.state = "uploading";
    s.remoteDir = remoteDir;
    s.sessionId = sessionId;
    // The reply is built before the worker is launched, so it shows "uploading" with zero bytes
    // however fast the transfer is.
    reply = s.toJson();
    table.insert_or_assign(s.id, job);
  }
  // The open file can only be moved, so the task sits behind a shared pointer that the callable
  // can copy. Running it moves the task out, so it can run only once.
  auto task = std::make_shared<UploadTask>(UploadTask{std::move(*file), app.runtime, job, std::move(receiver)});
  run_detached(app.scheduler, [task] { run_upload(std::move(*task)); });
  return reply;
}

Result<Json> upload_status(Uploads& u, const std::string& id) {
  auto job = find_upload(u, id);
  if (!job) return job.error();
  return upload_snapshot(**job);
}

// Answers a conflict. The status lock is held from the state check through the send to the state
// change, so a cancel cannot slip in between, and a second answer finds the state no longer
// "conflict".
Result<Json> upload_resolve(Uploads& u, const std::string& id, const std::string& choice,
                            const std::optional<std::string>& name) {
  bool rename = choice == "rename";
  if (!(choice == "replace" || choice == "skip" || (rename && name && is_valid_file_name(*name))))
    return Error::plain("Выберите замену, другое имя или пропуск");
  auto job = find_upload(u, id);
  if (!job) return job.error();
  auto status = (*job)->status.lock();
  if (!status) return Error::plain(kQueueUnavailable);
  UploadStatus& s = **status;
  if (s.state != "conflict") return Error::plain("Загрузка больше не ожидает выбора");
  // The revision comes from the conflict stored in the job, not from the caller. Only a replace
  // requires one; rename and skip go ahead without it.
  std::optional<std::string> revision;
  if (s.conflict && s.conflict->is_object()) {
    auto r = s.conflict->find("revision");
    if (r != s.conflict->end() && r->is_string()) revision = r->get<std::string>();
  }
  if (choice == "replace" && !revision) return Error::plain("Обновите сведения о файле");
  UploadResolution message{choice, rename ? name : std::nullopt, revision};
  // Sending precedes the state change: if it fails, the status still shows the conflict unchanged.
  if (!(*job)->choices.send(std::move(message))) return Error::plain("Загрузка завершена");
  s.state = "uploading";
  s.conflict.reset();
  return s.toJson();
}

Result<Json> upload_cancel(Uploads& u, const std::string& id) {
  auto job = find_upload(u, id);
  if (!job) return job.error();
  {
    auto status = (*job)->status.lock();
    if (!status) return Error::plain(kQueueUnavailable);
    UploadStatus& s = **status;
    // Cancelling again, or after the end, changes nothing and returns the current status.
    if (s.state == "cancelling" || isFinishedUploadState(s.state)) return s.toJson();
    // State and flag change under one lock, so a holder of that lock sees both or neither. The
    // "skip" sent afterwards gives a worker waiting for a choice something to receive; its result
    // is ignored because the worker may already be gone.
    s.state = "cancelling";
    s.conflict.reset();
    (*job)->cancelRequested = true;
  }
  (void)(*job)->choices.send(UploadResolution{"skip", std::nullopt, std::nullopt});
  // Read afresh, since the worker may have moved the state on after the lock was released.
  return upload_snapshot(**job);
}

bool uploads_busy(Uploads& u) {
  auto jobs = u.jobs.lock();
  // A table that cannot be read counts as busy.
  if (!jobs) return true;
  return count_active_uploads(**jobs) > 0;
}

}  // namespace kv::desktop
