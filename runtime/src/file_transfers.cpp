// Downloads and archive jobs: transferSFTP, the download table and its steps, and the hooks that
// see and stop transfers.
#include "src/file_transfers.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_bounds.hpp"
#include "src/sftp_client.hpp"
#include "src/sftp_stream.hpp"
#include "src/vocabulary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

namespace kv {
namespace {

// The SFTP calls of a begin or a read may run this much past its watchdog, so that the watchdog,
// not one of them, ends a step that takes too long.
constexpr auto kRequestGrace = std::chrono::seconds(5);

// A chunk is asked for in a few large READs at once (each within the server's read limit).
constexpr SftpOptions kTransferOptions{kDownloadChunkBytes, 16, 32768, 64};

RPCError downloadChanged(const char* message) { return {code::DOWNLOAD_CHANGED, message, std::nullopt}; }
RPCError downloadNotFound(const char* message) { return {code::DOWNLOAD_NOT_FOUND, message, std::nullopt}; }

bool sameFile(const SftpAttrs& a, const SftpAttrs& b) { return a.size == b.size && a.mtime == b.mtime; }

// The negotiation's one-entry queue; the task closes a client that arrives after the wait ended.
struct Negotiation {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::shared_ptr<SftpClient>>> posted;
  bool abandoned = false;
};

// Reads exactly n bytes of a local file at offset.
Err readLocal(int fd, int64_t offset, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError("read archive", errno);
    if (r == 0) return Error::plain("read archive: unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return std::nullopt;
}

}  // namespace

void OnceAction::operator()() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!action_) return;
  auto action = std::move(action_);
  action_ = nullptr;
  action();
}

Err decodeTransferParams(std::string_view raw, TransferParams& out) {
  Decoder d;
  d.field("sessionId", &out.sessionId)
      .field("path", &out.path)
      .field("downloadId", &out.downloadId)
      .field("archiveId", &out.archiveId)
      .field("jobId", &out.jobId)
      .field("offset", &out.offset)
      .field("action", &out.action)
      .field("name", &out.name);
  return d.decode(raw);
}


namespace {

// One try of transferSFTP: a fresh channel, and the "sftp" subsystem and the client started on it
// by a task while the caller waits for the outcome, the deadline or the cancel.
Result<TransferAccess> transferTry(const TaskStarter& startTask, const SessionPtr& s, OneShot& cancel, bool bounded,
                                   Deadline deadline) {
  auto channel = s->newChannel(cancel);
  if (!channel) return channel.error();
  std::shared_ptr<ByteStream> stream = std::make_shared<ChannelStream>(*channel);
  if (bounded) stream = std::make_shared<ArchiveSFTPReader>(stream);

  auto negotiation = std::make_shared<Negotiation>();
  startTask([negotiation, channel = *channel, stream, deadline] {
    Result<std::shared_ptr<SftpClient>> r = Error::plain("");
    if (auto err = channel->requestSubsystem("sftp", deadline)) {
      r = *err;
    } else {
      r = SftpClient::start(stream, deadline, kTransferOptions);
    }
    std::lock_guard<std::mutex> lk(negotiation->mu);
    if (negotiation->abandoned) {
      if (r.ok()) (*r)->close();
      return;
    }
    negotiation->posted = std::move(r);
    negotiation->cv.notify_all();
  });

  std::optional<Result<std::shared_ptr<SftpClient>>> posted;
  {
    // The waker takes the negotiation's mutex: it is registered and removed with the mutex free.
    WakerScope wake(cancel, [negotiation] {
      { std::lock_guard<std::mutex> l(negotiation->mu); }
      negotiation->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(negotiation->mu);
    negotiation->cv.wait_until(lk, deadline, [&] { return negotiation->posted.has_value() || cancel.fired(); });
    if (negotiation->posted) {
      posted = std::move(negotiation->posted);
    } else {
      negotiation->abandoned = true;
    }
  }
  if (!posted) {
    stream->close();
    if (cancel.fired()) return RPCError{code::CANCELLED, "File transfer cancelled", std::nullopt};
    return RPCError::timeout("SFTP negotiation timed out");
  }
  Result<std::shared_ptr<SftpClient>> r = std::move(*posted);
  if (!r) {
    stream->close();
    if (r.error().cause() == Error::Cause::ClosedUnanswered) return r.error();  // tried again
    // The reason goes after the message, as a listing gives it: a refused subsystem, or a login
    // whose shell prints before the SFTP stream, is the user's to mend.
    return RPCError{code::SFTP_UNAVAILABLE, "This server does not provide SFTP: " + r.error().text(), std::nullopt};
  }
  std::shared_ptr<SftpClient> client = *r;
  auto close = std::make_shared<OnceAction>([stream, client] {
    stream->close();
    client->close();
  });
  return TransferAccess{client, close};
}

}  // namespace

Result<TransferAccess> transferSFTP(TransferState& t, const TaskStarter& startTask, const SessionPtr& s, OneShot& cancel,
                                    bool bounded) {
  if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
  const Deadline deadline = deadlineIn(t.times.negotiation);
  for (int tried = 1;; ++tried) {
    auto access = transferTry(startTask, s, cancel, bounded, deadline);
    if (access || access.error().cause() != Error::Cause::ClosedUnanswered) return access;
    if (auto last = sftpTryAgain(*s, tried, deadline)) return *last;
  }
}

namespace {
void finishDownload(TransferState& t, FileDownload& d);
}  // namespace

Result<Json> beginDownload(TransferState& t, const TaskStarter& startTask, const SessionPtr& s, const TransferParams& p) {
  auto d = std::make_shared<FileDownload>();
  d->id = newID("download_");
  d->session = s;
  if (!p.archiveId.empty()) {
    // A packed archive serves one download: its place is checked before the job gives it up.
    {
      std::lock_guard<std::mutex> lk(t.mu);
      if (t.downloads.size() >= kMaxDownloads)
        return RPCError{code::TRANSFER_LIMIT, "Wait for another file transfer to finish", std::nullopt};
    }
    auto archive = takeArchive(t, s, p.archiveId);
    if (!archive) return archive.error();
    d->name = archive->name;
    d->size = archive->size;
    d->local = std::make_shared<UniqueFd>(std::move(archive->file));
    d->archivePath = archive->path;
    d->closeIO = std::make_shared<OnceAction>([local = d->local, path = archive->path] {
      local->reset();
      ::unlink(path.c_str());
    });
  } else {
    auto path = cleanRemote(p.path);
    if (!path) return path.error();
    OneShot never;
    auto access = transferSFTP(t, startTask, s, never);
    if (!access) return access.error();
    d->client = access->client;
    d->closeIO = access->close;
    Timer watchdog;
    watchdog.start(t.times.watchdog, [closeIO = d->closeIO] { (*closeIO)(); });
    const Deadline deadline = deadlineIn(t.times.watchdog + kRequestGrace);
    auto opened = [&]() -> Err {
      SftpClient& c = *d->client;
      auto own = c.lstat(*path, deadline);
      if (!own) return own.error();
      if (!own->isRegular())
        return RPCError{code::UNSAFE_FILE,
                        "Download regular files only; symbolic links and special files are not supported",
                        std::nullopt};
      if (own->size > static_cast<uint64_t>(kMaxDownloadBytes))
        return RPCError{code::DOWNLOAD_TOO_LARGE, "Download files up to 16 GiB", std::nullopt};
      auto h = c.open(*path, kSftpRead, SftpAttrs{}, deadline);
      if (!h) return h.error();
      d->handle = *h;
      auto attrs = c.fstat(*h, deadline);
      if (!attrs) return attrs.error();
      if (!attrs->isRegular() || !sameFile(*attrs, *own))
        return downloadChanged("The server file changed before downloading");
      d->info = *attrs;
      d->size = static_cast<int64_t>(attrs->size);
      return std::nullopt;
    }();
    if (opened) {
      (*d->closeIO)();
      return *opened;
    }
    d->name = *path == "/" ? "/" : path->substr(path->rfind('/') + 1);
  }

  bool giveBack = false;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    Err refused;
    if (s->snapshot().status != SessionStatus::Open) {
      refused = RPCError::sessionClosed();
    } else if (t.downloads.size() >= kMaxDownloads) {
      refused = RPCError{code::TRANSFER_LIMIT, "Wait for another file transfer to finish", std::nullopt};
    }
    // A packed archive that lost the race for the last place goes back to its job.
    if (refused && refused->hasCode(code::TRANSFER_LIMIT) && d->local) {
      d->local->reset();
      giveBack = true;
    } else if (refused) {
      (*d->closeIO)();
      return *refused;
    }
    if (!refused) {
      // The idle expiry stays armed for the download's life: an accepted read only moves
      // `touched`, and a firing that comes sooner than the idle time after it waits for the rest.
      struct Expiry {
        TransferState* transfers;
        std::shared_ptr<FileDownload> d;
        void operator()() const {
          {
            std::lock_guard<std::mutex> lk(d->mu);
            if (d->done) return;
            const auto idle = std::chrono::steady_clock::now() - d->touched;
            if (idle < transfers->times.downloadIdle) {
              d->timer.start(std::chrono::ceil<std::chrono::milliseconds>(transfers->times.downloadIdle - idle),
                             *this);
              return;
            }
          }
          cancelDownload(*transfers, d->id, d->session->snapshot().id);
        }
      };
      d->touched = std::chrono::steady_clock::now();
      t.downloads[d->id] = d;
      d->timer.start(t.times.downloadIdle, Expiry{&t, d});
    }
  }
  if (giveBack) {
    if (!giveBackArchive(t, s, p.archiveId, d->archivePath)) ::unlink(d->archivePath.c_str());
    return RPCError{code::TRANSFER_LIMIT, "Wait for another file transfer to finish", std::nullopt};
  }
  return Json{{"downloadId", d->id}, {"name", d->name}, {"size", d->size}, {"chunkBytes", kDownloadChunkBytes}};
}

Result<Json> readDownload(TransferState& t, const SessionPtr& s, const TransferParams& p) {
  std::shared_ptr<FileDownload> d;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (auto it = t.downloads.find(p.downloadId); it != t.downloads.end()) d = it->second;
  }
  if (!d || d->session != s) return downloadNotFound("Download expired or belongs to another session");
  std::lock_guard<std::mutex> lk(d->mu);
  if (d->done) return downloadNotFound("Download finished");
  if (p.offset != d->offset) return RPCError{code::DOWNLOAD_OFFSET, "Read download chunks in order", std::nullopt};

  d->touched = std::chrono::steady_clock::now();
  Timer watchdog;
  watchdog.start(t.times.watchdog, [closeIO = d->closeIO] { (*closeIO)(); });
  const Deadline deadline = deadlineIn(t.times.watchdog + kRequestGrace);
  auto unchanged = [&](const char* message) -> Err {
    auto attrs = d->client->fstat(d->handle, deadline);
    if (!attrs) return attrs.error();
    if (!sameFile(*attrs, *d->info)) return downloadChanged(message);
    return std::nullopt;
  };
  auto fail = [&](Error e) -> Result<Json> {
    finishDownload(t, *d);
    return e;
  };
  // Reads the server left unanswered (the link died, or the watchdog closed the client) mean the
  // chunk could not be read; an answer of the server passes as it is.
  auto unanswered = [&](const SftpError& e) -> Result<Json> {
    if (e.status == kSftpOk) return fail(downloadChanged("The server file could not be read completely"));
    return fail(e.error);
  };

  const size_t n = static_cast<size_t>(std::min<int64_t>(kDownloadChunkBytes, d->size - d->offset));
  // The reply's own bytes, read straight into: the encoder writes them as base64 straight into
  // the reply's text, with no base64 string of their own and no pass of the JSON escaping.
  Json::binary_t::container_type data(n);
  char* chunk = reinterpret_cast<char*>(data.data());
  Err readFailed;
  if (d->client) {
    // The chunk's READs went out when the last chunk was answered (the first chunk's go now); the
    // FSTAT sent behind them is answered after them, so it checks the file as it was read.
    SftpReadAhead ahead;
    if (d->ahead) {
      ahead = std::move(*d->ahead);
      d->ahead.reset();
    } else {
      auto sent = d->client->sendReads(d->handle, static_cast<uint64_t>(d->offset), n, deadline);
      if (!sent) return unanswered(sent.failure());
      ahead = std::move(*sent);
    }
    auto checked = d->client->fstatAndTakeReads(d->handle, std::move(ahead), chunk, deadline);
    if (!checked) return unanswered(checked.failure());
    if (!sameFile(checked->attrs, *d->info)) return fail(downloadChanged("The server file changed during downloading"));
    const auto& got = checked->read;
    if (!got) {
      readFailed = got.error();
    } else if (*got != n) {
      readFailed = Error::plain("short read");
    }
  } else {
    readFailed = readLocal(d->local->get(), d->offset, chunk, n);
  }
  if (readFailed) return fail(downloadChanged("The server file could not be read completely"));

  const int64_t start = d->offset;
  d->offset += static_cast<int64_t>(n);
  d->hash.update({chunk, n});
  const bool eof = d->offset == d->size;
  Json reply = Json::object();
  reply["data"] = Json::binary(std::move(data));
  reply["bytes"] = n;
  reply["offset"] = start;
  reply["nextOffset"] = d->offset;
  reply["eof"] = eof;
  if (eof) {
    if (d->client) {
      if (auto err = unchanged("The server file changed before the download completed"))
        return fail(downloadChanged("The server file changed before the download completed"));
    }
    reply["sha256"] = d->hash.hexDigest();
    finishDownload(t, *d);
  } else if (d->client) {
    // The next chunk's bytes travel while the client handles this one. A failure to send shows at
    // the next read, which then finds the client broken.
    const auto next = static_cast<size_t>(std::min<int64_t>(kDownloadChunkBytes, d->size - d->offset));
    if (auto sent = d->client->sendReads(d->handle, static_cast<uint64_t>(d->offset), next, deadline))
      d->ahead = std::move(*sent);
  }
  return reply;
}

namespace {
void finishDownload(TransferState& t, FileDownload& d) {
  d.done = true;
  d.timer.stop();
  (*d.closeIO)();
  std::lock_guard<std::mutex> lk(t.mu);
  if (auto it = t.downloads.find(d.id); it != t.downloads.end() && it->second.get() == &d) t.downloads.erase(it);
}
}  // namespace

Err cancelDownload(TransferState& t, const std::string& id, const std::string& sessionId) {
  std::shared_ptr<FileDownload> d;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (auto it = t.downloads.find(id); it != t.downloads.end()) d = it->second;
  }
  if (!d) return std::nullopt;
  if (d->session->snapshot().id != sessionId) return downloadNotFound("Download belongs to another session");
  (*d->closeIO)();
  std::lock_guard<std::mutex> lk(d->mu);
  if (!d->done) finishDownload(t, *d);
  return std::nullopt;
}

std::chrono::milliseconds uploadIdleLimit(const TransferState& t) { return t.times.uploadIdle; }

bool activeFileTransfers(TransferState& t) {
  std::vector<std::shared_ptr<FileArchive>> jobs;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.downloads.empty()) return true;
    for (const auto& [id, job] : t.archives) jobs.push_back(job);
  }
  for (const auto& job : jobs)
    if (archiveJobActive(*job)) return true;
  return false;
}

void closeSessionFileTransfers(TransferState& t, const SessionPtr& s) {
  std::vector<std::shared_ptr<FileDownload>> mine;
  std::vector<std::shared_ptr<FileArchive>> jobs;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    for (const auto& [id, d] : t.downloads)
      if (!s || d->session == s) mine.push_back(d);
    for (const auto& [id, job] : t.archives)
      if (!s || archiveSession(*job) == s.get()) jobs.push_back(job);
  }
  for (const auto& d : mine) cancelDownload(t, d->id, d->session->snapshot().id);
  for (const auto& job : jobs)
    if (const Session* owner = archiveSession(*job)) cancelArchive(t, archiveJobId(*job), owner->snapshot().id);
}

void closeSessionFileTransfersAndWait(TransferState& t, const SessionPtr& s, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<FileArchive>> jobs;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    for (const auto& [id, job] : t.archives)
      if (!s || archiveSession(*job) == s.get()) jobs.push_back(job);
  }
  closeSessionFileTransfers(t, s);
  // One limit for all the jobs together.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& job : jobs)
    if (!waitArchiveDone(*job, deadline)) return;
}

}  // namespace kv
