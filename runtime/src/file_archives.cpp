// The life of an archive job: begin, status, cancel, the hand-over of a packed zip to a download,
// the job's task with its five-minute limit and watcher, and the expiry of its result.
#include "src/file_archives.hpp"

#include "src/file_archives_extract.hpp"
#include "src/file_archives_pack.hpp"
#include "src/file_archives_rules.hpp"

#include "platform/private_fs.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_client.hpp"
#include "src/ssh_engine.hpp"
#include "src/vocabulary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

namespace kv {
namespace {

// SFTP calls of a job may run this much past its five minutes: the limit, not a call, ends a job.
constexpr auto kJobRequestGrace = std::chrono::seconds(10);

// Caller holds job.mu. A finished pack stays busy while its zip lies on the local disk, so the
// limit in beginArchive also bounds the zips kept there.
bool busyLocked(const FileArchive& job) {
  return job.state == "working" || job.state == "cancelling" || !job.local.empty();
}

// Waits until either signal has fired.
void waitEither(OneShot& a, OneShot& b) {
  std::mutex m;
  std::condition_variable cv;
  // Passing through the mutex before notifying closes the gap between the waiter's check and its
  // sleep; without it a signal fired in that gap would wake nobody.
  auto wake = [&] {
    { std::lock_guard<std::mutex> l(m); }
    cv.notify_all();
  };
  // Both scopes are declared after m and cv but before the lock. On return the lock is released
  // first, then the scopes end, and what wake uses goes last.
  WakerScope wa(a, wake);
  WakerScope wb(b, wake);
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return a.fired() || b.fired(); });
}

void runArchive(TransferState& t, const TaskStarter& startTask, const std::string& dataDir,
                const std::shared_ptr<FileArchive>& job);
Result<std::shared_ptr<FileArchive>> findArchive(TransferState& t, const SessionPtr& s, const std::string& id);

RPCError notFound() { return {code::ARCHIVE_NOT_FOUND, "Archive expired or belongs to another session", std::nullopt}; }

// The session's SSH connection broke under it (not closed by us). A job that this ends has failed,
// it was not cancelled: nobody asked for the stop that the session's close then fires.
bool connectionLost(const Session& s) { return s.client && s.client->lost(); }

// ARCHIVE_FAILED for an error without a code of its own: its text is not shown, except a refusal
// whose cause says what the user can do about it.
RPCError archiveFailed(const Error& e) {
  return {code::ARCHIVE_FAILED,
          withChannelRefusal("The archive operation failed; check permissions and the server connection", e),
          std::nullopt};
}

}  // namespace

// ---- what the transfer hooks read of a job ----
const Session* archiveSession(const FileArchive& job) { return job.session.get(); }
const std::string& archiveJobId(const FileArchive& job) { return job.id; }
bool archiveJobActive(FileArchive& job) {
  std::lock_guard<std::mutex> lk(job.mu);
  return job.state == "working" || job.state == "cancelling";
}
bool waitArchiveDone(FileArchive& job, std::chrono::steady_clock::time_point deadline) {
  // Rounded down to whole milliseconds, so a deadline that has passed or is under 1 ms away gives
  // no wait, just the current state of done.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return job.done.fired() || (left.count() > 0 && job.done.waitFor(left));
}

Result<Json> beginArchive(TransferState& t, const TaskStarter& startTask, const std::string& dataDir,
                          const SessionPtr& s, const TransferParams& p) {
  if (p.action != "extract" && p.action != "pack")
    return RPCError{code::INVALID_ARCHIVE_ACTION, "Choose extract or pack", std::nullopt};
  auto source = cleanRemote(p.path);
  if (!source) return source.error();
  auto name = archiveJobName(p.action, *source, p.name);
  if (!name) return name.error();
  auto job = std::make_shared<FileArchive>();
  {
    // Counting, checking and inserting happen under one hold of t.mu, so two calls at once cannot
    // both take the last place. The order is t.mu first, then a job's mu; taking them the other
    // way round elsewhere could deadlock.
    std::lock_guard<std::mutex> lk(t.mu);
    size_t busy = 0;
    for (const auto& [id, other] : t.archives) {
      std::lock_guard<std::mutex> jl(other->mu);
      if (busyLocked(*other)) ++busy;
    }
    // Finished jobs count towards the record limit until they expire, even when they are no longer
    // busy.
    if (busy >= kMaxBusyArchives || t.archives.size() >= kMaxArchiveRecords)
      return RPCError{code::ARCHIVE_LIMIT, "Wait for an archive operation to finish or dismiss an old result", {}};
    if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
    job->id = newID("archive_");
    job->session = s;
    job->action = p.action;
    job->source = *source;
    job->name = *name;
    t.archives[job->id] = job;
  }
  // The task shares ownership of the job but holds t by reference, so the TransferState has to
  // outlive it.
  startTask([&t, startTask, dataDir, job] { runArchive(t, startTask, dataDir, job); });
  return Json{{"jobId", job->id}, {"state", "working"}, {"name", job->name}};
}

namespace {

Result<std::shared_ptr<FileArchive>> findArchive(TransferState& t, const SessionPtr& s, const std::string& id) {
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.archives.find(id);
  // A job of another session gives the same answer as an unknown id.
  if (it == t.archives.end() || it->second->session != s) return notFound();
  return it->second;
}

}  // namespace

Result<Json> archiveStatus(TransferState& t, const SessionPtr& s, const TransferParams& p) {
  auto job = findArchive(t, s, p.jobId);
  if (!job) return job.error();
  return (*job)->snapshot();
}

// Stops a running job or drops the zip of a finished one. An id that is no longer known counts as
// success, so cancelling after expiry does no harm.
Err cancelArchive(TransferState& t, const std::string& jobId, const std::string& sessionId) {
  std::shared_ptr<FileArchive> job;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (auto it = t.archives.find(jobId); it != t.archives.end()) job = it->second;
  }
  if (!job) return std::nullopt;
  if (job->session->snapshot().id != sessionId)
    return RPCError{code::ARCHIVE_NOT_FOUND, "Archive belongs to another session", std::nullopt};
  std::string taken;
  {
    std::lock_guard<std::mutex> lk(job->mu);
    if (job->state == "working" || job->state == "cancelling") {
      // The stop and its cause are set under job->mu, the lock runArchive holds when it reads
      // them, so it cannot see a stop from here without the cause. The cause is recorded only if
      // this call's fire() returns true, which leaves the cause of an earlier stop, such as the
      // time limit, unchanged.
      const bool lost = connectionLost(*job->session);
      job->state = "cancelling";
      if (job->stop.fire()) job->stopByLostConnection = lost;
    } else {
      taken = std::move(job->local);
      // A moved-from string need not be empty, and an empty path is what says that the job has no
      // zip.
      job->local.clear();
      // Once the state has left completed, giveBackArchive refuses the zip of a download still
      // under way, and its caller keeps the path.
      if (job->action == "pack" && job->state == "completed") job->state = "cancelled";
    }
  }
  if (!taken.empty()) ::unlink(taken.c_str());
  return std::nullopt;
}

namespace {

// Must run without t.mu or the job's mu held, as both are taken here and in cancelArchive. Passing
// the job's own session id makes the ownership check there succeed.
void expireArchive(TransferState& t, const std::shared_ptr<FileArchive>& job) {
  cancelArchive(t, job->id, job->session->snapshot().id);
  std::lock_guard<std::mutex> lk(t.mu);
  if (auto it = t.archives.find(job->id); it != t.archives.end() && it->second == job) t.archives.erase(it);
}

// Caller holds job->mu.
void armArchiveExpiry(TransferState& t, const std::shared_ptr<FileArchive>& job) {
  // The job owns the timer, so a shared pointer in its callback would form a cycle and keep the
  // job alive.
  std::weak_ptr<FileArchive> weak = job;
  job->timer.start(t.times.archiveKeep, [&t, weak] {
    if (auto j = weak.lock()) expireArchive(t, j);
  });
}

}  // namespace

// Hands the open zip and its path to the caller. Any error leaves the path with the job, so the
// download can be tried again.
Result<ArchiveFile> takeArchive(TransferState& t, const SessionPtr& s, const std::string& archiveId) {
  auto found = findArchive(t, s, archiveId);
  if (!found) return found.error();
  FileArchive& job = **found;
  std::lock_guard<std::mutex> lk(job.mu);
  if (job.action != "pack" || job.state != "completed" || job.local.empty())
    return RPCError{code::ARCHIVE_NOT_READY, "The archive is not ready for downloading", std::nullopt};
  auto file = OpenRegular(job.local, true);
  if (!file) return file.error();
  // Asks the open descriptor and not the path, so the size belongs to the very file that is handed
  // over.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return sysError("stat " + job.local, errno);
  if (st.st_size > kMaxArchiveBytes)
    return RPCError{code::ARCHIVE_TOO_LARGE, "Archive exceeds 1 GiB", std::nullopt};
  ArchiveFile out{std::move(*file), job.local, job.name, static_cast<int64_t>(st.st_size)};
  // From here on cancelArchive, expiry and closeArchives no longer find a zip to delete; it is the
  // caller's until giveBackArchive takes it back.
  job.local.clear();
  armArchiveExpiry(t, *found);
  return out;
}

bool giveBackArchive(TransferState& t, const SessionPtr& s, const std::string& archiveId, const std::string& path) {
  auto found = findArchive(t, s, archiveId);
  if (!found) return false;
  FileArchive& job = **found;
  std::lock_guard<std::mutex> lk(job.mu);
  // On false the path is not taken, so the file stays the caller's to remove. This happens when
  // the job is gone, was cancelled or already holds a zip.
  if (job.state != "completed" || !job.local.empty()) return false;
  job.local = path;
  armArchiveExpiry(t, *found);
  return true;
}

namespace {

void runArchive(TransferState& t, const TaskStarter& startTask, const std::string& dataDir,
                const std::shared_ptr<FileArchive>& job) {
  Timer limit;
  // The limit fires the same stop as a cancel but sets no lost-connection mark, so a job that runs
  // out of time ends as cancelled.
  limit.start(t.times.archiveRun, [job] { job->stop.fire(); });
  // Lies behind the limit, at 310 seconds for a five-minute run, so that the stop ends the job
  // before its requests time out.
  const Deadline deadline = deadlineIn(t.times.archiveRun + kJobRequestGrace);
  Err result;
  auto access = transferSFTP(t, startTask, job->session, job->stop, true);
  if (!access) {
    result = access.error();
  } else {
    // Shared, because the watcher task may still be using it after this function has returned.
    auto workDone = std::make_shared<OneShot>();
    startTask([job, workDone, close = access->close] {
      waitEither(job->stop, *workDone);
      // Closing the access from here breaks off SFTP calls that the work is waiting in. After a
      // stop both this task and the job call close, so it has to bear being called twice.
      if (job->stop.fired()) (*close)();
    });
    SftpClient& c = *access->client;
    result = job->action == "pack" ? packArchive(dataDir, *job, c, deadline)
                                   : extractArchive(startTask, t.remoteLeftovers, dataDir, *job, c, deadline);
    // Releases the watcher when no stop came, so it does not outlast the job.
    workDone->fire();
    (*access->close)();
  }
  bool closed;
  {
    // Read before job->mu is taken, so the two locks are not nested against the order used in
    // beginArchive.
    std::lock_guard<std::mutex> lk(t.mu);
    closed = t.archivesClosed;
  }
  {
    std::lock_guard<std::mutex> lk(job->mu);
    // A lost connection ends the job as a failure of its session, whichever saw it first: the
    // job's SFTP requests (whose failure the work may have worded as a change of the files) or
    // the session's close (with the stop).
    const bool cancelled = job->stop.fired() && !job->stopByLostConnection;
    // A stop replaces whatever the work returned, success included, unless the state is already
    // completed.
    if (job->stop.fired() && job->state != "completed")
      result = cancelled ? RPCError{code::CANCELLED, "Archive operation cancelled or exceeded five minutes", std::nullopt}
                         : RPCError::sessionClosed();
    else if (result && connectionLost(*job->session))
      result = RPCError::sessionClosed();
    // A job that did not succeed keeps no zip: the file is removed before the state changes, all
    // under job->mu, so takeArchive cannot open it in between.
    if (result) {
      if (!job->local.empty()) ::unlink(job->local.c_str());
      job->local.clear();
      const RPCError* rpc = result->rpc();
      job->err = rpc ? *rpc : archiveFailed(*result);
      job->state = cancelled ? "cancelled" : "failed";
    } else {
      job->state = "completed";
    }
    // Once closeArchives has run, a timer armed here would no longer be stopped by it.
    if (!closed) armArchiveExpiry(t, job);
  }
  limit.stop();
  // Fired last, so whoever waits in waitArchiveDone finds the final state, error and path in
  // place.
  job->done.fire();
}

}  // namespace

// Moves the map out under t.mu and then handles each job without that lock. Setting archivesClosed
// in the same step keeps a job that ends later from arming its expiry. Running jobs are not
// stopped or waited for here.
void closeArchives(TransferState& t) {
  std::map<std::string, std::shared_ptr<FileArchive>> all;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    t.archivesClosed = true;
    all.swap(t.archives);
  }
  for (const auto& [id, job] : all) {
    // Stopped with no lock held, as the expiry callback takes both t.mu and the job's mu.
    job->timer.stop();
    std::string taken;
    {
      std::lock_guard<std::mutex> lk(job->mu);
      taken = std::move(job->local);
      job->local.clear();
    }
    if (!taken.empty()) ::unlink(taken.c_str());
  }
}

}  // namespace kv
