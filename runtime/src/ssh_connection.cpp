// The I/O thread of an SSH connection: the only code that calls libssh once a connection runs.
// Each turn it polls the session socket and the wake fd (through an ssh_event), then services every
// channel: runs queued requests, hands written bytes to libssh within the remote window, and
// collects output that libssh still holds. A turn in which libssh processed packets during our own
// calls is followed by another one without waiting, so that no reply is left unseen.
#include "src/ssh_engine_state.hpp"
#include "src/ssh_server_compat.hpp"

#include <libssh/server.h>  // ssh_send_keepalive, declared there though a client sends it too
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::sshd {
namespace {

std::string libError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown SSH library error";
}

Chan& chanOf(void* userdata) { return *static_cast<Chan*>(userdata); }

void keep(Chan& c, int s, std::string_view bytes) {
  if (c.inPos[s] == c.in[s].size()) {
    c.in[s].clear();
    c.inPos[s] = 0;
  }
  c.in[s].append(bytes);
}

// libssh's data callback: returns how many bytes it took; what it leaves stays in libssh. Output
// that comes after our close is taken and dropped, so that it never holds the server back while
// its side of the channel winds down.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) {
  Chan& c = chanOf(userdata);
  int s = isStderr ? 1 : 0;
  std::string_view bytes(static_cast<const char*>(data), len);
  if (c.sink) {
    {
      std::lock_guard<std::mutex> lk(c.core->mu);
      if (c.localClosed) return static_cast<int>(len);
    }
    c.sink->onOutput(static_cast<Stream>(s), bytes);
    return static_cast<int>(len);
  }
  std::lock_guard<std::mutex> lk(c.core->mu);
  if (c.localClosed) return static_cast<int>(len);
  if (c.buffered(s) != 0 && c.buffered(s) + len > kReadBufferBytes) {
    c.held[s] = true;
    ++c.declines[s];
    return 0;
  }
  keep(c, s, bytes);
  c.held[s] = false;
  c.cv.notify_all();
  return static_cast<int>(len);
}

void onEof(ssh_session, ssh_channel, void* userdata) {
  Chan& c = chanOf(userdata);
  std::lock_guard<std::mutex> lk(c.core->mu);
  c.remoteEof = true;
  c.cv.notify_all();
}

void onClose(ssh_session, ssh_channel, void* userdata) {
  Chan& c = chanOf(userdata);
  std::lock_guard<std::mutex> lk(c.core->mu);
  c.remoteEof = true;
  c.remoteClosed = true;
  c.cv.notify_all();
}

void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  Chan& c = chanOf(userdata);
  std::lock_guard<std::mutex> lk(c.core->mu);
  c.exit.status = status;
  c.cv.notify_all();
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                  void* userdata) {
  Chan& c = chanOf(userdata);
  std::lock_guard<std::mutex> lk(c.core->mu);
  c.exit.signal = signal ? signal : "";
  c.exit.coreDumped = core != 0;
  c.exit.message = errmsg ? errmsg : "";
  c.cv.notify_all();
}

// Nothing to do: the wake fd is drained at the start of each turn, after which the queues are read.
int onWake(socket_t, int, void*) { return 0; }

class Loop {
 public:
  explicit Loop(std::shared_ptr<Core> core) : core_(std::move(core)), s_(core_->session) {}

  void run() {
    core_->loopId.store(std::this_thread::get_id());
    ssh_set_counters(s_, nullptr, &core_->received);
    ssh_event event = ssh_event_new();
    if (!event || ssh_event_add_session(event, s_) != SSH_OK ||
        ssh_event_add_fd(event, core_->wakeFd.get(), POLLIN, onWake, nullptr) != SSH_OK) {
      if (event) ssh_event_free(event);
      end("cannot poll the SSH connection");
      return;
    }
    std::string lost;
    for (;;) {
      drainWake();
      noteHeard();
      uint64_t before = core_->received.in_packets;
      bool progress = turn();
      if (stopRequested()) break;
      if (!connected()) {
        lost = "SSH connection lost: " + libError(s_);
        break;
      }
      bool again = progress || core_->received.in_packets != before;
      errno = 0;
      int rc = ssh_event_dopoll(event, again ? 0 : pollTimeout());
      if (rc == SSH_ERROR && errno != EINTR && !connected()) {
        lost = "SSH connection lost: " + libError(s_);
        break;
      }
    }
    ssh_event_remove_fd(event, core_->wakeFd.get());
    ssh_event_remove_session(event, s_);
    ssh_event_free(event);
    end(lost.empty() ? "SSH connection closed" : lost, !lost.empty());
  }

 private:
  bool connected() {
    return ssh_is_connected(s_) && (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  bool stopRequested() {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->closeRequested;
  }

  void drainWake() {
    uint64_t n;
    while (::read(core_->wakeFd.get(), &n, sizeof n) > 0) {
    }
  }

  // Milliseconds until the first lingering close is due, or -1 (wait for the socket or a wake).
  int pollTimeout() {
    std::lock_guard<std::mutex> lk(core_->mu);
    std::optional<Deadline> first;
    for (auto& c : core_->chans)
      if (c->lingering && (!first || c->lingerUntil < *first)) first = c->lingerUntil;
    if (!first) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }

  // One pass over every channel; true when something moved that may enable more work at once.
  bool turn() {
    std::vector<std::shared_ptr<Chan>> chans;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      chans = core_->chans;
    }
    bool progress = sendProbe();
    for (auto& c : chans) {
      progress |= runOps(*c);
      progress |= flushWrites(*c);
      collectHeld(*c);
      progress |= settleClose(*c);
      if (releaseIfDone(*c)) progress = true;
    }
    return progress;
  }

  // Sends the probe asked for, if any: a keepalive with want-reply, which every server answers
  // (with a failure, as it does not know the request). libssh keeps one global request at a time:
  // a call while the last one is unanswered only waits for it, and the first call after its answer
  // only clears it. Two calls thus always leave a keepalive outstanding whose answer is counted
  // after the base taken between them (or an older one, whose later answer says as much).
  bool sendProbe() {
    uint64_t mark;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      if (core_->probesAsked == core_->probesSent) return false;
      mark = core_->probesAsked;
      probeCloses_ = core_->closesSent;
    }
    ssh_send_keepalive(s_);
    probeBase_ = core_->received.in_packets;
    ssh_send_keepalive(s_);
    probeOutstanding_ = true;
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->probesSent = mark;
    return true;
  }

  // A packet processed since the last probe went out answers it, and settles the closes sent
  // before it.
  void noteHeard() {
    if (!probeOutstanding_ || core_->received.in_packets == probeBase_) return;
    probeOutstanding_ = false;
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->probesHeard = core_->probesSent;
    core_->closesSettled = std::max(core_->closesSettled, probeCloses_);
    core_->settledCv.notify_all();
  }

  bool runOps(Chan& c) {
    bool progress = false;
    for (;;) {
      std::shared_ptr<Op> op;
      {
        std::lock_guard<std::mutex> lk(core_->mu);
        if (c.ops.empty()) return progress;
        op = c.ops.front();
        if (!op->started && !ready(c, *op)) return progress;
        if (op->kind == OpKind::Open && !op->started)
          op->closingAtSend = lingeringLocked() || core_->closesSent > core_->closesSettled;
        op->started = true;
      }
      int rc = step(c, *op);
      if (rc == SSH_AGAIN) return progress;
      const bool refused = op->kind == OpKind::Open && rc == SSH_ERROR && c.ch && openRefused();
      if (refused && openAgainLater(c, *op)) return true;
      // A server may confirm a channel and close it at once, both in one read: libssh then fails
      // the open without a word of its own, and our CLOSE is still owed.
      if (op->kind == OpKind::Open && rc == SSH_ERROR && !refused && closedByServer(c)) {
        rc = kClosedByServer;
        answerClose(c);
      }
      std::lock_guard<std::mutex> lk(core_->mu);
      if (rc == kClosedByServer) {
        // No exit report: nothing ran on the channel that could have ended it.
        const bool unreported = !c.exit.status && c.exit.signal.empty();
        op->result = Error::plain("SSH channel was closed by the server",
                                  unreported ? Error::Cause::ClosedUnanswered : Error::Cause::None);
      } else if (refused) {
        op->result = Error::plain(std::string(refusalText(c)), Error::Cause::ChannelRefused);
      } else if (rc != SSH_OK) {
        op->result = Error::plain(rc == SSH_EOF ? "SSH channel is closed" : libError(s_));
      }
      if (op->kind == OpKind::Open) {
        c.state = rc == SSH_OK ? Chan::State::Open : Chan::State::Failed;
        if (rc != SSH_OK) c.failure = op->result->text();
      }
      if (op->kind == OpKind::Close) closedLocked(c, op->deadline);
      if (op->kind == OpKind::Eof && rc == SSH_OK) c.eofSent = true;
      op->done = true;
      c.ops.pop_front();
      c.cv.notify_all();
      progress = true;
    }
  }

  // A request on a channel that the server has closed: it fails, since no answer would come. One
  // sent before the close may have been answered before it (a quick command's whole run can
  // arrive in one read: the answer, its output, its exit status and the close), so libssh is asked
  // once more; only a request still unanswered then fails.
  static constexpr int kClosedByServer = -100;

  // EOF waits until everything written before it is with libssh. On a server that needs it, a new
  // channel is opened only once no channel of the connection is still winding down: the server
  // then never has one channel starting while the last one's end is still on its way. An open
  // asked again (openAgainLater) waits until our closes have settled: no channel lingers, and the
  // server has answered a probe sent after the last CLOSE, so it has read them all. Caller holds mu.
  bool ready(const Chan& c, Op& op) {
    if (op.kind == OpKind::Eof) return c.unsent() == 0 && c.carry.empty();
    if (op.kind != OpKind::Open) return true;
    if ((core_->opensWaitForCloses || op.awaitingSettle) && lingeringLocked()) return false;
    if (!op.awaitingSettle) return true;
    if (core_->closesSettled < core_->closesSent) {
      if (op.probeMark <= core_->probesHeard) {
        op.probeMark = core_->askProbeLocked();
        core_->wake();
      }
      return false;
    }
    op.awaitingSettle = false;
    return true;
  }

  bool lingeringLocked() const {
    return std::any_of(core_->chans.begin(), core_->chans.end(), [](auto& other) { return other->lingering; });
  }

  // libssh's mark of the server's SSH_MSG_CHANNEL_OPEN_FAILURE (a connection lost meanwhile is
  // fatal). The code alone may be that of an earlier refusal: a probe the server declined leaves
  // SSH_REQUEST_DENIED behind, so the text tells the open's own apart.
  bool openRefused() const {
    return ssh_get_error_code(s_) == SSH_REQUEST_DENIED && libError(s_).starts_with("Channel opening failure");
  }

  // A channel the server refused while one of ours was closing, which a server with a limit of
  // channels per connection still counts until it has read our CLOSE: the open is asked again
  // once the closes have settled (ready), a bounded number of times. True when it will be.
  bool openAgainLater(Chan& c, Op& op) {
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      if (!op.closingAtSend || op.retries >= kOpenRetries) return false;
      ++op.retries;
      op.awaitingSettle = true;
      op.started = false;
    }
    freeChannel(c);
    return true;
  }

  // The refusal's text: a server that refuses a second channel while only the terminal's is open
  // allows one per connection, which will not clear by itself. Caller holds mu.
  std::string_view refusalText(const Chan& refused) const {
    const auto open = std::count_if(core_->chans.begin(), core_->chans.end(), [&](auto& other) {
      return other.get() != &refused && other->state == Chan::State::Open && !other->closeSent;
    });
    return open == 1 ? kOneChannelAllowed : kChannelRefused;
  }

  int step(Chan& c, Op& op) {
    int rc = request(c, op);
    return rc == SSH_AGAIN && op.sent && closedByServer(c) ? kClosedByServer : rc;
  }

  bool closedByServer(const Chan& c) const {
    std::lock_guard<std::mutex> lk(core_->mu);
    return c.remoteClosed;
  }

  int request(Chan& c, Op& op) {
    if (op.kind == OpKind::Open) {
      if (!c.ch && !createChannel(c)) return SSH_ERROR;
      return ssh_channel_open_session(c.ch);
    }
    bool usable, remoteClosed;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      usable = c.state == Chan::State::Open && !c.localClosed;
      remoteClosed = c.remoteClosed;
    }
    if (!usable || !c.ch) return op.kind == OpKind::Close ? SSH_OK : SSH_EOF;
    if (op.kind == OpKind::Close) return beginClose(c, remoteClosed);
    if (remoteClosed && !op.sent) return kClosedByServer;
    op.sent = true;
    switch (op.kind) {
      case OpKind::Pty: return ssh_channel_request_pty_size(c.ch, op.text.c_str(), op.cols, op.rows);
      case OpKind::Shell: return ssh_channel_request_shell(c.ch);
      case OpKind::Exec: return ssh_channel_request_exec(c.ch, op.text.c_str());
      case OpKind::Subsystem: return ssh_channel_request_subsystem(c.ch, op.text.c_str());
      case OpKind::WindowChange: return ssh_channel_change_pty_size(c.ch, op.cols, op.rows);
      case OpKind::Signal: return ssh_channel_request_send_signal(c.ch, op.text.c_str());
      case OpKind::Eof: return ssh_channel_send_eof(c.ch);
      case OpKind::Open:
      case OpKind::Close: break;
    }
    return SSH_ERROR;
  }

  // The close of the connection protocol: our EOF first (none once the server has closed), then
  // our CLOSE in answer to the server's, or when the caller's deadline has passed without one
  // (settleClose). libssh sends each at most once, so a call repeated after SSH_AGAIN does no harm.
  int beginClose(Chan& c, bool remoteClosed) { return remoteClosed ? SSH_OK : ssh_channel_send_eof(c.ch); }

  // The channel is closed for our callers (what it still holds or receives is dropped); it
  // lingers until its CLOSE has gone out. Caller holds mu.
  static void closedLocked(Chan& c, Deadline until) {
    c.localClosed = true;
    for (auto& in : c.in) std::string().swap(in);
    c.inPos[0] = c.inPos[1] = 0;
    if (c.ch && c.state == Chan::State::Open && !c.lingering && !c.closeSent) {
      c.lingering = true;
      c.lingerUntil = until;
    }
  }

  // Sends the CLOSE of a lingering channel once the server has closed its side, or at the
  // deadline; true when it went out.
  bool settleClose(Chan& c) {
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      if (!c.lingering) return false;
      if (!c.remoteClosed && std::chrono::steady_clock::now() < c.lingerUntil) return false;
    }
    if (c.ch && ssh_channel_close(c.ch) == SSH_AGAIN) return false;
    std::lock_guard<std::mutex> lk(core_->mu);
    c.lingering = false;
    c.closeSent = true;
    if (c.ch) ++core_->closesSent;
    core_->settledCv.notify_all();
    c.cv.notify_all();
    return true;
  }

  // Our CLOSE in answer to the server's, for a channel that no close of ours will settle.
  void answerClose(Chan& c) {
    if (!c.ch || ssh_channel_close(c.ch) != SSH_OK) return;
    std::lock_guard<std::mutex> lk(core_->mu);
    c.closeSent = true;
    ++core_->closesSent;
    core_->settledCv.notify_all();
  }

  bool createChannel(Chan& c) {
    c.ch = ssh_channel_new(s_);
    if (!c.ch) return false;
    c.callbacks = {};
    ssh_callbacks_init(&c.callbacks);
    c.callbacks.userdata = &c;
    c.callbacks.channel_data_function = onData;
    c.callbacks.channel_eof_function = onEof;
    c.callbacks.channel_close_function = onClose;
    c.callbacks.channel_exit_status_function = onExitStatus;
    c.callbacks.channel_exit_signal_function = onExitSignal;
    if (ssh_set_channel_callbacks(c.ch, &c.callbacks) != SSH_OK) {
      ssh_channel_free(c.ch);
      c.ch = nullptr;
      return false;
    }
    return true;
  }

  // Hands queued bytes to libssh, never more than the remote window takes, so libssh never waits.
  bool flushWrites(Chan& c) {
    if (!c.ch) return false;
    bool progress = false;
    for (;;) {
      uint32_t window = ssh_channel_window_size(c.ch);
      if (window == 0) return progress;
      if (c.carry.empty()) {
        std::lock_guard<std::mutex> lk(core_->mu);
        if (c.unsent() == 0 || c.state != Chan::State::Open || c.localClosed || c.remoteClosed || c.eofSent ||
            !c.writeError.empty())
          return progress;
        size_t n = std::min({c.unsent(), static_cast<size_t>(window), kWriteChunkBytes});
        if (c.outPos == 0 && n == c.out.size()) {
          c.carry.swap(c.out);
        } else {
          c.carry.assign(c.out, c.outPos, n);
          c.outPos += n;
        }
        if (c.outPos == c.out.size()) {
          c.out.clear();
          c.outPos = 0;
        }
      }
      size_t n = std::min({c.carry.size(), static_cast<size_t>(window), kWriteChunkBytes});
      int rc = ssh_channel_write(c.ch, c.carry.data(), static_cast<uint32_t>(n));
      if (rc <= 0) {
        if (rc == SSH_ERROR) dropWrites(c);
        return progress;
      }
      c.carry.erase(0, static_cast<size_t>(rc));  // normally all of it: rc is within the window
      std::lock_guard<std::mutex> lk(core_->mu);
      c.outAccepted += static_cast<uint64_t>(rc);
      c.cv.notify_all();
      progress = true;
    }
  }

  // A write failed in libssh: the channel takes no more bytes, and the waiting writer learns why.
  void dropWrites(Chan& c) {
    std::string why = libError(s_);
    std::lock_guard<std::mutex> lk(core_->mu);
    c.outQueued -= c.carry.size();
    c.carry.clear();
    c.dropUnsent();
    c.writeError = why;
    c.cv.notify_all();
  }

  // Takes output that libssh kept while the read buffer was full, once a reader made room. `held`
  // stays set until the bytes are in our buffer, so that a reader never mistakes the gap for the
  // end of the stream.
  void collectHeld(Chan& c) {
    if (!c.ch) return;
    for (int s = 0; s < 2; ++s) {
      {
        std::lock_guard<std::mutex> lk(core_->mu);
        if (!c.held[s] || c.buffered(s) >= kReadBufferBytes) continue;
      }
      int avail = ssh_channel_poll(c.ch, s);
      if (avail <= 0) {
        std::lock_guard<std::mutex> lk(core_->mu);
        c.held[s] = false;
        c.cv.notify_all();
        continue;
      }
      {
        std::lock_guard<std::mutex> lk(core_->mu);
        if (c.buffered(s) != 0 && c.buffered(s) + static_cast<size_t>(avail) > kReadBufferBytes) continue;
      }
      // Read exactly what libssh holds (it then reopens its window by itself). Output arriving
      // meanwhile goes through onData, which takes the older bytes first or declines them.
      uint64_t declinesBefore = c.declines[s];
      scratch_.resize(static_cast<size_t>(avail));
      int n = ssh_channel_read_nonblocking(c.ch, scratch_.data(), static_cast<uint32_t>(avail), s);
      std::string why = n < 0 ? libError(s_) : "";
      std::lock_guard<std::mutex> lk(core_->mu);
      if (n > 0 && !c.localClosed) keep(c, s, std::string_view(scratch_.data(), static_cast<size_t>(n)));
      c.held[s] = n >= 0 && (n < avail || c.declines[s] != declinesBefore);
      if (n < 0) c.outputError = "SSH channel output was lost: " + why;
      c.cv.notify_all();
    }
  }

  // Frees a channel whose handle is gone, once no request is still waiting for the server and its
  // close has been settled; a channel dropped without a close is closed first.
  bool releaseIfDone(Chan& c) {
    bool unclosed, remoteClosed;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      if (!c.released) return false;
      if (!c.ops.empty() && c.ops.front()->started) return false;
      c.ops.clear();
      if (c.lingering) return false;
      unclosed = c.ch && c.state == Chan::State::Open && !c.localClosed;
      remoteClosed = c.remoteClosed;
    }
    if (unclosed) {
      int rc = beginClose(c, remoteClosed);
      if (rc == SSH_AGAIN) return false;
      std::lock_guard<std::mutex> lk(core_->mu);
      closedLocked(c, std::chrono::steady_clock::now() + kReleaseLinger);
      return true;
    }
    freeChannel(c);
    std::lock_guard<std::mutex> lk(core_->mu);
    auto& v = core_->chans;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const std::shared_ptr<Chan>& p) { return p.get() == &c; }),
            v.end());
    return true;
  }

  // ssh_channel_free sends the close when needed; libssh keeps the channel until the server's
  // close arrives, so our callbacks must be gone first.
  void freeChannel(Chan& c) {
    if (!c.ch) return;
    ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }

  // ssh_silent_disconnect closes the socket, which libssh owns since ssh_connect (ssh_disconnect
  // would leave it open).
  void end(const std::string& error, bool lost = false) {
    std::vector<std::shared_ptr<Chan>> chans;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->ended = true;
      core_->lost = lost;
      core_->endError = error;
      chans = core_->chans;
      for (auto& c : chans) c->cv.notify_all();
      core_->endedCv.notify_all();
      core_->settledCv.notify_all();
    }
    for (auto& c : chans) {
      if (c->ch) ssh_remove_channel_callbacks(c->ch, &c->callbacks);
      c->ch = nullptr;  // ssh_free frees them
    }
    ssh_silent_disconnect(s_);
    ssh_free(s_);
    core_->session = nullptr;
  }

  std::shared_ptr<Core> core_;
  ssh_session s_;
  std::string scratch_;
  bool probeOutstanding_ = false;  // a probe went out and no packet has come since
  uint64_t probeBase_ = 0;         // received.in_packets when it went out
  uint64_t probeCloses_ = 0;       // closesSent when it went out
};

}  // namespace

void Core::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
}

void runLoop(std::shared_ptr<Core> core) { Loop(std::move(core)).run(); }

}  // namespace kv::sshd

namespace kv {

Result<std::shared_ptr<SshConnection>> SshConnection::start(ssh_session_struct* session) {
  auto core = std::make_shared<sshd::Core>();
  core->session = session;
  const char* id = ssh_get_serverbanner(session);
  core->opensWaitForCloses = opensWaitForLingeringCloses(id ? id : "");
  core->wakeFd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wakeFd.valid()) {
    int e = errno;
    ssh_silent_disconnect(session);
    ssh_free(session);
    return sysError("eventfd", e);
  }
  ssh_set_blocking(session, 0);
  std::shared_ptr<SshConnection> conn(new SshConnection(core));
  std::lock_guard<std::mutex> lk(core->threadMu);
  core->thread = std::thread(sshd::runLoop, core);
  return conn;
}

SshConnection::SshConnection(std::shared_ptr<sshd::Core> core) : core_(std::move(core)) {}

SshConnection::~SshConnection() { close(); }

void SshConnection::close() {
  {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->closeRequested = true;
  }
  core_->wake();
  std::lock_guard<std::mutex> lk(core_->threadMu);
  if (!core_->thread.joinable()) return;
  if (core_->onLoopThread()) {
    core_->thread.detach();  // the thread holds the core and ends after this turn
  } else {
    core_->thread.join();
  }
}

bool SshConnection::alive() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return !core_->ended && !core_->closeRequested;
}

bool SshConnection::lost() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->lost;
}

std::string SshConnection::endError() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->ended ? core_->endError : "";
}

}  // namespace kv
