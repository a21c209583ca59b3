// Chunked downloads (files.download.*), the dispatcher of the download and archive families, the
// long-lived SFTP access that a download or an archive job keeps for its whole life, and the hooks
// with which the update handshake, session close and shutdown see and stop these transfers
// (file_transfers.cpp); the archive jobs are file_archives.hpp.
//
// Locks: TransferState::mu guards the download and archive tables only (look-ups, inserts, removals,
// copies), never across SFTP work. A download's mu is held for a whole chunk read and while
// finishing; it comes before TransferState::mu. Cancel and the close hooks run closeIO before taking the
// download's mu, so a read in progress fails at once and gives the mu up.
#pragma once

#include "base/errors.hpp"
#include "base/sha256_stream.hpp"
#include "platform/fd.hpp"
#include "src/remote_leftovers.hpp"
#include "src/session.hpp"
#include "src/sftp_access.hpp"
#include "src/sftp_types.hpp"
#include "src/signal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class SftpClient;
struct FileArchive;
struct FileDownload;

inline constexpr uint32_t kDownloadChunkBytes = 262144;
inline constexpr int64_t kMaxDownloadBytes = int64_t{16} << 30;
inline constexpr size_t kMaxDownloads = 8;

// Durations of the transfer methods; tests shorten them.
struct TransferTimes {
  std::chrono::milliseconds negotiation{12000};  // the SFTP negotiation of transferSFTP
  std::chrono::milliseconds watchdog{20000};     // a download's begin, and each of its reads
  std::chrono::milliseconds downloadIdle{300000};
  std::chrono::milliseconds uploadIdle{300000};
  std::chrono::milliseconds archiveRun{300000};   // an archive job's running time
  std::chrono::milliseconds archiveKeep{300000};  // the keeping of a finished job's result
};

// The download and archive tables of the service.
struct TransferState {
  std::mutex mu;  // taken with none of cloudMu, Server::mu or a session mutex held
  std::map<std::string, std::shared_ptr<FileDownload>> downloads;  // mu
  std::map<std::string, std::shared_ptr<FileArchive>> archives;    // mu
  TransferTimes times;          // set before the first transfer; read-only afterwards
  bool archivesClosed = false;  // mu: set by closeArchives
  RemoteLeftoverRecord remoteLeftovers;      // its own lock: the extractions' working folders
};

// The parameters of files.download.* and files.archive.* (a missing key stays empty or 0).
struct TransferParams {
  std::string sessionId;
  std::string path;
  std::string downloadId;
  std::string archiveId;
  std::string jobId;
  int64_t offset = 0;
  std::string action;
  std::string name;
};
Err decodeTransferParams(std::string_view raw, TransferParams& out);

// Runs its action at most once, however often and from however many threads it is called; a
// call that comes while the action runs returns once it has finished.
class OnceAction {
 public:
  explicit OnceAction(std::function<void()> action) : action_(std::move(action)) {}
  void operator()();

 private:
  std::mutex mu_;
  std::function<void()> action_;
};

// The SFTP access of transferSFTP: the client and its once-only close (the channel, then the client).
struct TransferAccess {
  std::shared_ptr<SftpClient> client;
  std::shared_ptr<OnceAction> close;
};

// A packed archive handed over by its job: the open local zip, which the download deletes at its end.
struct ArchiveFile {
  UniqueFd file;
  std::string path;
  std::string name;
  int64_t size = 0;
};

// One download; the table owns it, and its timers hold it while armed.
struct FileDownload {
  std::mutex mu;
  std::string id;
  SessionPtr session;  // compared by identity
  std::string name;
  int64_t size = 0;
  int64_t offset = 0;  // mu: the next byte to send
  // The source: an open SFTP handle, or (client null) the local file of a packed archive.
  std::shared_ptr<SftpClient> client;
  SftpHandle handle;
  std::shared_ptr<UniqueFd> local;
  std::string archivePath;  // the packed archive's local zip
  std::optional<SftpAttrs> info;  // the remote file's attributes at begin
  // mu: the READs of the next chunk, sent when the last one was answered, so that its bytes are
  // on their way while the client handles that chunk; the next read checks the file and takes them.
  std::optional<SftpReadAhead> ahead;
  std::shared_ptr<OnceAction> closeIO;
  // Idle expiry: armed at insertion; an accepted read moves `touched`, and the timer, when it fires
  // sooner than the idle time after it, waits for the rest.
  Timer timer;
  std::chrono::steady_clock::time_point touched;  // mu
  bool done = false;  // mu
  Sha256Stream hash;  // mu
};

// The long-lived SFTP access of a download or an archive job; `bounded` puts the packet bound
// (sftp_bounds.hpp) in front of the client. The negotiation runs as a task that `startTask` starts.
Result<TransferAccess> transferSFTP(TransferState& transfers, const TaskStarter& startTask, const SessionPtr& s,
                                    OneShot& cancel, bool bounded = false);
// files.download.begin: a remote file opened (its SFTP access negotiated by a task that
// `startTask` starts), or a packed archive's zip taken, and registered with its idle timer.
Result<Json> beginDownload(TransferState& transfers, const TaskStarter& startTask, const SessionPtr& s,
                           const TransferParams& p);
// files.download.read: the next chunk of a download begun by this very session object.
Result<Json> readDownload(TransferState& transfers, const SessionPtr& s, const TransferParams& p);
// files.download.cancel: ends the download, if the session named is its own.
Err cancelDownload(TransferState& transfers, const std::string& id, const std::string& sessionId);
// A download is registered, or an archive job is working or cancelling (the update handshake).
bool activeFileTransfers(TransferState& transfers);
// How long an upload may stay idle before it expires; the transfer times hold it.
std::chrono::milliseconds uploadIdleLimit(const TransferState& transfers);
// The downloads and archive jobs of a session object (null: of all sessions) are cancelled;
// AndWait then waits for the jobs to stop, all of them within one limit.
void closeSessionFileTransfers(TransferState& transfers, const SessionPtr& s);
void closeSessionFileTransfersAndWait(TransferState& transfers, const SessionPtr& s, std::chrono::milliseconds limit);

// Archive jobs as the downloads and the transfer hooks see them (file_archives.cpp).
const Session* archiveSession(const FileArchive& job);
const std::string& archiveJobId(const FileArchive& job);
// The job's state is "working" or "cancelling"; takes the job's own mutex.
bool archiveJobActive(FileArchive& job);
// Waits for the job's done signal until the deadline; true when it came.
bool waitArchiveDone(FileArchive& job, std::chrono::steady_clock::time_point deadline);
// files.archive.cancel: stops a working job, or drops a finished job's zip.
Err cancelArchive(TransferState& transfers, const std::string& jobId, const std::string& sessionId);
// The packed zip of a completed job, for its one download.
Result<ArchiveFile> takeArchive(TransferState& transfers, const SessionPtr& s, const std::string& archiveId);
// A zip that takeArchive handed out goes back to its completed job (a download lost the race for
// its place); false when the job no longer takes it, and the caller deletes it.
bool giveBackArchive(TransferState& transfers, const SessionPtr& s, const std::string& archiveId,
                     const std::string& path);

}  // namespace kv
