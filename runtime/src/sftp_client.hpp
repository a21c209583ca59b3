// Our SFTP version 3 client (the protocol OpenSSH serves), with the OpenSSH extensions the file
// service needs. The wire subset is described in docs/sftp-subset.md.
//
// Threads: one client may be used from any number of threads at once. Each call sends its
// requests and waits for its own replies; whichever caller is waiting at the time reads the stream
// and hands every reply to the call that owns it, so requests of several threads are outstanding
// together and the client needs no thread of its own. A reply whose caller gave up at its deadline
// is read and dropped when it arrives (a handle it carries is closed).
//
// A broken stream, an oversized packet, a reply to no request, a reply of the wrong type or a
// malformed reply ends the client: every waiting and later call fails with that error.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_stream.hpp"
#include "src/sftp_types.hpp"
#include "src/ssh_engine.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

namespace sftp {
struct Reply;
}

// The statvfs@openssh.com answer: the sizes of a file system, in blocks of `fragmentBytes`.
struct SftpFsStats {
  uint64_t blockBytes = 0;
  uint64_t fragmentBytes = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t availableBlocks = 0;  // free for an unprivileged login
  // Bytes an unprivileged login may still write, at most UINT64_MAX.
  uint64_t availableBytes() const;
};

// What the server said it can take (limits@openssh.com), or our defaults when it did not say.
struct SftpLimits {
  uint64_t maxPacketBytes = 0;  // 0: not stated
  uint64_t maxReadBytes = 32768;
  uint64_t maxWriteBytes = 32768;
  uint64_t maxOpenHandles = 0;  // 0: not stated
};

struct SftpOptions {
  // Size of one READ (never above the server's read limit) and READs outstanding at once.
  uint32_t readBytes = 32768;
  unsigned readsInFlight = 64;
  // Size of one WRITE (never above the server's write limit) and WRITEs outstanding at once.
  uint32_t writeBytes = 32768;
  unsigned writesInFlight = 64;
};

// Receives the bytes of a streamed read in file order.
using SftpSink = std::function<Err(std::string_view)>;

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  // Sends INIT, takes the VERSION reply and its extensions and, when the server announces
  // limits@openssh.com, asks for its limits without waiting: the answer is taken when a read or a
  // write first needs it, so an access that never does pays no round trip for it. The stream is
  // the client's from here on.
  static Result<std::shared_ptr<SftpClient>> start(std::shared_ptr<ByteStream> stream, Deadline deadline,
                                                   SftpOptions options = {});
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Fails every waiting and later call and closes the stream. Closing twice is harmless.
  void close();

  uint32_t version() const { return version_; }
  // The extensions of the VERSION reply, in the server's order.
  const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }
  bool hasExtension(std::string_view name) const;
  bool hasExtension(std::string_view name, std::string_view data) const;
  // When the last packet from the server arrived; the start's VERSION reply at the earliest.
  Deadline lastReceived() const {
    return Deadline(Deadline::duration(lastReceived_.load(std::memory_order_relaxed)));
  }
  // The server's limits; the first call waits (a few seconds at most) for the server's answer. A
  // refused or unanswered request leaves our defaults.
  const SftpLimits& limits();
  // The size of one READ and one WRITE that this client sends (within limits()).
  uint32_t readChunkBytes();
  uint32_t writeChunkBytes(const SftpHandle& h);

  SftpResult<SftpAttrs> stat(const std::string& path, Deadline d);
  SftpResult<SftpAttrs> lstat(const std::string& path, Deadline d);
  SftpResult<SftpAttrs> fstat(const SftpHandle& h, Deadline d);
  SftpErr setstat(const std::string& path, const SftpAttrs& attrs, Deadline d);
  SftpErr fsetstat(const SftpHandle& h, const SftpAttrs& attrs, Deadline d);
  SftpResult<std::string> realpath(const std::string& path, Deadline d);
  SftpResult<std::string> readlink(const std::string& path, Deadline d);
  // Makes `linkPath` a symbolic link to `target`.
  SftpErr symlink(const std::string& target, const std::string& linkPath, Deadline d);

  SftpResult<SftpHandle> opendir(const std::string& path, Deadline d);
  // The next batch of entries in the server's order; empty at the end of the directory.
  SftpResult<std::vector<SftpName>> readdir(const SftpHandle& h, Deadline d);
  // All entries of a directory ("." and ".." included when the server lists them), in the
  // server's order; the handle is closed on every path.
  SftpResult<std::vector<SftpName>> listDir(const std::string& path, Deadline d);

  SftpResult<SftpHandle> open(const std::string& path, uint32_t flags, const SftpAttrs& attrs, Deadline d);
  SftpErr close(const SftpHandle& h, Deadline d);
  // Sends CLOSE and does not wait for the reply.
  void closeLater(const SftpHandle& h);

  // One READ of at most `n` bytes (and at most the read chunk): fewer bytes than asked is not the
  // end of the file; an empty result is.
  SftpResult<std::string> read(const SftpHandle& h, uint64_t offset, uint32_t n, Deadline d);
  // Fills `buf` from `offset` with pipelined READs; fewer than `n` bytes only at the end of the file.
  SftpResult<size_t> readAt(const SftpHandle& h, uint64_t offset, char* buf, size_t n, Deadline d);
  // Sends the READs of [offset, offset + n) and returns without waiting: the server reads at once,
  // and the DATA replies wait in the channel until fstatAndTakeReads (or the client's close).
  SftpResult<SftpReadAhead> sendReads(const SftpHandle& h, uint64_t offset, size_t n, Deadline d);
  // Sends an FSTAT of the handle, then fills `buf` with the range of `ahead` (short DATA replies
  // are asked again for the rest; fewer bytes only at the end of the file) and takes the FSTAT's
  // reply, which the server gives after those reads. The FSTAT's failure comes first; the read's
  // outcome is then not used.
  struct StatAndRead {
    SftpAttrs attrs;
    SftpResult<size_t> read;
  };
  SftpResult<StatAndRead> fstatAndTakeReads(const SftpHandle& h, SftpReadAhead ahead, char* buf, Deadline d);
  // Hands the file from `offset` to `sink` in order, until the end of the file or `maxBytes`,
  // with pipelined READs. Returns the number of bytes handed on; a sink error stops the read.
  SftpResult<uint64_t> readStream(const SftpHandle& h, uint64_t offset, uint64_t maxBytes, const SftpSink& sink,
                                  Deadline d);
  // Writes all of `data` at `offset`, split into WRITEs within the server's limit and pipelined.
  SftpErr write(const SftpHandle& h, uint64_t offset, std::string_view data, Deadline d);
  // write, with the handle's CLOSE sent behind the last WRITE instead of after its reply: one
  // round trip less. The handle is closed on every path; a failed WRITE's error comes first.
  SftpErr writeAndClose(const SftpHandle& h, uint64_t offset, std::string_view data, Deadline d);

  // Requests whose answers are taken later, so that one caller keeps many outstanding and takes
  // their answers in an order of its own. `sendBatch` sends requests in one write and returns
  // their ids; `answered` tells without waiting whether an id's answer (or the client's failure)
  // is in; `pump` waits until some answer comes in (whoever asked for it); each take* waits for
  // and consumes one answer. An id that will not be taken must be given up with `abandon`.
  struct Request {
    uint8_t type;
    std::string body;
    uint8_t expect;
    uint32_t dataLimit = 0;
  };
  static Request lstatRequest(const std::string& path);
  static Request openRequest(const std::string& path, uint32_t flags, const SftpAttrs& attrs);
  static Request fstatRequest(const SftpHandle& h);
  static Request fsetstatRequest(const SftpHandle& h, const SftpAttrs& attrs);
  // At most the read chunk (readChunkBytes) and at most `n` bytes from `offset`.
  Request readRequest(const SftpHandle& h, uint64_t offset, uint32_t n);
  // `data` within writeChunkBytes(h).
  static Request writeRequest(const SftpHandle& h, uint64_t offset, std::string_view data);
  static Request closeRequest(const SftpHandle& h);
  static Request removeRequest(const std::string& path);
  static Request rmdirRequest(const std::string& path);
  SftpResult<std::vector<uint32_t>> sendBatch(const std::vector<Request>& requests, Deadline d);
  // Requests gathered one at a time and sent in one write; each id lands where its asker keeps it.
  class Batch {
   public:
    void add(Request r, uint32_t* id) { items_.push_back({std::move(r), id}); }
    // Sends what was gathered (nothing when empty) and empties the batch; on failure no id is set.
    SftpErr send(SftpClient& c, Deadline d);

   private:
    struct Item {
      Request request;
      uint32_t* id;
    };
    std::vector<Item> items_;
  };
  bool answered(uint32_t id);
  SftpErr pump(Deadline d);
  // Ids whose answers came in since the last call, in the order they came, while arrivals are
  // tracked: a caller with many requests outstanding looks at those alone. Turning the tracking
  // off forgets what was not taken.
  void trackArrivals(bool on);
  std::vector<uint32_t> takeArrivals();
  SftpResult<SftpAttrs> takeAttrs(uint32_t id, std::string_view what, Deadline d);
  SftpResult<SftpHandle> takeHandle(uint32_t id, std::string_view what, Deadline d);
  SftpErr takeStatus(uint32_t id, std::string_view what, Deadline d);
  // The bytes of a READ; empty at the end of the file.
  SftpResult<std::string> takeData(uint32_t id, Deadline d);
  // Gives up on a reply still outstanding; it is dropped when it arrives.
  void abandon(uint32_t id);

  SftpErr remove(const std::string& path, Deadline d);
  SftpErr mkdir(const std::string& path, const SftpAttrs& attrs, Deadline d);
  SftpErr rmdir(const std::string& path, Deadline d);
  // Plain RENAME: the server refuses an existing target.
  SftpErr rename(const std::string& from, const std::string& to, Deadline d);
  // posix-rename@openssh.com: replaces an existing target atomically.
  SftpErr posixRename(const std::string& from, const std::string& to, Deadline d);
  // hardlink@openssh.com: a new name `to` for the file `from`.
  SftpErr hardlink(const std::string& from, const std::string& to, Deadline d);
  // statvfs@openssh.com: the file system that holds `path`.
  SftpResult<SftpFsStats> statvfs(const std::string& path, Deadline d);

 private:
  using Reply = sftp::Reply;
  struct Slot;

  SftpClient(std::shared_ptr<ByteStream> stream, SftpOptions options);
  Err handshake(Deadline d);
  // The start of what arrived where the VERSION packet should be, when it is text: a login whose
  // shell start-up files print on non-interactive runs sends it before the server's first packet.
  std::optional<std::string> textBeforeVersion() const;
  // Stamps lastReceived with now: a packet from the server has arrived.
  void noteReceived() {
    lastReceived_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Sends the requests in one write and returns their ids. In a Request, `body` follows the
  // request id, `expect` is the reply type besides STATUS and `dataLimit` bounds a DATA reply.
  SftpResult<std::vector<uint32_t>> sendAll(const std::vector<Request>& requests, Deadline d);
  SftpResult<uint32_t> send(uint8_t type, std::string_view body, uint8_t expect, Deadline d, uint32_t dataLimit = 0);
  SftpResult<Reply> await(uint32_t id, Deadline d);
  SftpResult<Reply> call(uint8_t type, std::string_view body, uint8_t expect, Deadline d);
  // The pipelined reads of readStream and takeReads: `queue` is already sent, more READs up to
  // `end` are sent as replies come back.
  SftpResult<uint64_t> streamReads(const SftpHandle& h, std::deque<SftpPendingRead> queue, uint64_t next, uint64_t end,
                                   const SftpSink& sink, Deadline d);
  SftpErr writeThen(const SftpHandle& h, uint64_t offset, std::string_view data, bool closeAfter, Deadline d);
  void abandonAll(const std::vector<uint32_t>& ids);

  // The receiving side; only the caller that is receiving touches the rx state.
  Result<std::string> receivePacket(Deadline d);
  // Receives one packet and hands it to its request; the caller holds `lk` and has set
  // receiving_. A time-out is returned without harm to the client; any other failure ends it.
  Err receiveOne(std::unique_lock<std::mutex>& lk, Deadline d);
  Err dispatchLocked(std::string packet, std::vector<std::string>& closeHandles);
  void failLocked(const Error& e);
  void fail(const Error& e);
  SftpError brokenLocked() const;
  void sendCloses(const std::vector<std::string>& handles);

  SftpErr statusCall(uint8_t type, std::string_view body, std::string_view what, Deadline d);
  SftpErr extendedStatus(std::string_view name, std::string_view args, std::string_view what, Deadline d);
  SftpResult<SftpAttrs> attrsCall(uint8_t type, std::string_view body, std::string_view what, Deadline d);
  SftpResult<SftpHandle> handleCall(uint8_t type, std::string_view body, std::string_view what, Deadline d);
  SftpResult<std::string> oneName(uint8_t type, const std::string& path, std::string_view what, Deadline d);
  // Takes the answer to the limits request once; a malformed answer ends the client.
  SftpErr settleLimits(Deadline d);

  std::shared_ptr<ByteStream> stream_;
  const SftpOptions options_;
  uint32_t version_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  SftpLimits limits_;  // final once limitsPending_ is false
  std::timed_mutex limitsMu_;
  std::optional<uint32_t> limitsRequest_;  // limitsMu_: sent, its answer not taken yet
  std::optional<SftpError> limitsFailure_;  // limitsMu_: the answer could not be taken
  std::atomic<bool> limitsPending_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool receiving_ = false;
  std::optional<Error> broken_;
  uint32_t nextId_ = 1;
  std::unordered_map<uint32_t, std::unique_ptr<Slot>> slots_;
  std::timed_mutex sendMu_;

  // Receive state, kept across deadlines so that a packet cut by one caller's deadline is
  // finished by the next one.
  std::string rxBuf_;
  size_t rxBegin_ = 0;
  size_t rxEnd_ = 0;
  std::string rxPacket_;
  size_t rxFilled_ = 0;
  bool rxInPacket_ = false;
  std::atomic<Deadline::rep> lastReceived_{0};
  bool trackArrivals_ = false;     // mu_
  std::vector<uint32_t> arrivals_;  // mu_
};

// Closes a handle when it goes out of scope, unless closed or released before.
class ScopedHandle {
 public:
  ScopedHandle(SftpClient& client, SftpHandle h) : client_(client), h_(std::move(h)) {}
  ~ScopedHandle() {
    if (open_) client_.closeLater(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  const SftpHandle& get() const { return h_; }
  // Closes now and reports the result.
  SftpErr close(Deadline d) {
    open_ = false;
    return client_.close(h_, d);
  }

 private:
  SftpClient& client_;
  SftpHandle h_;
  bool open_ = true;
};

}  // namespace kv
