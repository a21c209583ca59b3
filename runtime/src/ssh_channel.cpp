// The caller side of the SSH engine: blocking calls with deadlines that queue work for the
// connection's I/O thread and wait on the channel's condition variable. Nothing here calls libssh.
#include "src/ssh_engine_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kv {

using sshd::Chan;
using sshd::Core;
using sshd::Op;
using sshd::OpKind;

namespace {

Error timeoutError(std::string_view what) {
  return RPCError{std::string(kTimeoutCode), fmt::format("SSH {} timed out", what), std::nullopt};
}

// The I/O thread is the one that completes requests, so a blocking call made on it would wait for
// itself.
Error loopThreadError() {
  return Error::plain("SSH connection call made from the connection's own I/O thread");
}

const char* const kChannelClosed = "SSH channel is closed";

// Why the channel can take no request now. Caller holds mu.
Err refusal(const Core& core, const Chan& c) {
  // The connection's state is tested before the channel's, so after the connection has ended its
  // endError is reported even if the channel had failed as well.
  if (core.ended) return Error::plain(core.endError);
  if (core.closeRequested) return Error::plain("SSH connection closed");
  if (c.state == Chan::State::Failed) return Error::plain(c.failure);
  if (c.localClosed) return Error::plain(kChannelClosed);
  return std::nullopt;
}

// Queues a request for the I/O thread and waits for its outcome. A request that the I/O thread has
// not started yet is withdrawn at the deadline; a started one finishes unobserved.
Err submit(Core& core, Chan& c, std::shared_ptr<Op> op, Deadline deadline, std::string_view what) {
  if (core.onLoopThread()) return loopThreadError();
  std::unique_lock<std::mutex> lk(core.mu);
  if (op->kind != OpKind::Open) {
    // An Open skips this test, as openChannel has checked the connection itself. Closing a channel
    // that can take no more requests counts as success, so close may be called again.
    if (auto err = refusal(core, c)) return op->kind == OpKind::Close ? std::nullopt : err;
  }
  op->deadline = deadline;
  c.ops.push_back(op);
  core.wake();
  // Waiting releases mu, which lets the I/O thread work on the request; the end of the connection
  // also ends the wait.
  c.cv.wait_until(lk, deadline, [&] { return op->done || core.ended; });
  // Looked at before core.ended, so an outcome that arrived just before the connection ended is
  // not lost.
  if (op->done) return op->result;
  if (core.ended) return Error::plain(core.endError);
  // Relies on a request that has not been started still being in c.ops: erase needs find to
  // succeed. Whoever takes a request off the queue must set `started` under the same lock.
  if (!op->started) c.ops.erase(std::find(c.ops.begin(), c.ops.end(), op));
  return timeoutError(what);
}

std::shared_ptr<Op> makeOp(OpKind kind, std::string text = {}, int cols = 0, int rows = 0) {
  auto op = std::make_shared<Op>();
  op->kind = kind;
  op->text = std::move(text);
  op->cols = cols;
  op->rows = rows;
  return op;
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<Core> core, std::shared_ptr<Chan> chan)
    : core_(std::move(core)), chan_(std::move(chan)) {}

// Only marks the channel and wakes the I/O thread, without waiting for it, so the handle can be
// dropped at any point where mu is not held by this thread.
SshChannel::~SshChannel() {
  {
    std::lock_guard<std::mutex> lk(core_->mu);
    chan_->released = true;
  }
  core_->wake();
}

Err SshChannel::requestPty(const std::string& term, int cols, int rows, Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Pty, term, cols, rows), deadline, "pseudo-terminal request");
}

Err SshChannel::requestShell(Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Shell), deadline, "shell request");
}

Err SshChannel::exec(const std::string& command, Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Exec, command), deadline, "exec request");
}

Err SshChannel::requestSubsystem(const std::string& name, Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Subsystem, name), deadline, "subsystem request");
}

Err SshChannel::windowChange(int cols, int rows, Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::WindowChange, {}, cols, rows), deadline, "window change");
}

Err SshChannel::sendSignal(const std::string& name, Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Signal, name), deadline, "signal");
}

Err SshChannel::sendEof(Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Eof), deadline, "EOF");
}

Err SshChannel::close(Deadline deadline) {
  return submit(*core_, *chan_, makeOp(OpKind::Close), deadline, "channel close");
}

Result<size_t> SshChannel::read(Stream stream, char* buf, size_t n, Deadline deadline) {
  Core& core = *core_;
  Chan& c = *chan_;
  if (core.onLoopThread()) return loopThreadError();
  if (c.sink) return Error::plain("this SSH channel delivers its output to a sink");
  int s = static_cast<int>(stream);
  std::unique_lock<std::mutex> lk(core.mu);
  auto readable = [&] {
    // End of file counts only when nothing of this stream is held back; otherwise a reader would
    // be told the stream is over with bytes still to come.
    return c.buffered(s) > 0 || (c.remoteEof && !c.held[s]) || !c.outputError.empty() || core.ended ||
           c.localClosed || c.state == Chan::State::Failed;
  };
  if (!c.cv.wait_until(lk, deadline, readable)) return timeoutError("read");
  size_t have = c.buffered(s);
  // Errors and end of file are looked at only once the buffer is empty, so bytes that arrived
  // before a failure are still delivered.
  if (have == 0) {
    if (!c.outputError.empty()) return Error::plain(c.outputError);
    // A result of 0 tells the caller that the stream has ended.
    if (c.remoteEof && !c.held[s]) return size_t{0};
    if (auto err = refusal(core, c)) return *err;
    return size_t{0};
  }
  size_t k = std::min(have, n);
  std::memcpy(buf, c.in[s].data() + c.inPos[s], k);
  c.inPos[s] += k;
  if (c.inPos[s] == c.in[s].size()) {
    c.in[s].clear();
    c.inPos[s] = 0;
  } else if (c.inPos[s] > c.in[s].size() / 2) {
    // Drops the consumed front only when it is more than half of the buffer, so no erase moves
    // more bytes than were already read. With 100 bytes buffered, a read of 30 just advances the
    // position; another 30 makes it 60, and the remaining 40 move to the front.
    c.in[s].erase(0, c.inPos[s]);
    c.inPos[s] = 0;
  }
  if (c.held[s]) core.wake();  // room for what libssh kept back
  return k;
}

Err SshChannel::write(std::string_view data, Deadline deadline, WriteReport* report) {
  Core& core = *core_;
  Chan& c = *chan_;
  if (core.onLoopThread()) return loopThreadError();
  std::unique_lock<std::mutex> lk(core.mu);
  // One writer at a time, so that two writes never interleave.
  if (!c.cv.wait_until(lk, deadline, [&] { return !c.writing; })) return timeoutError("write");
  c.writing = true;
  struct Release {
    Chan& c;
    ~Release() {  // runs before lk is released
      c.writing = false;
      // Readers, requests and writers share this condition variable, so waking a single waiter
      // might pick one that cannot go on.
      c.cv.notify_all();
    }
  } release{c};
  // Used three times: to refuse the write before anything is queued, to end the waits early, and
  // to choose the error afterwards.
  auto stopped = [&]() -> Err {
    if (auto err = refusal(core, c)) return err;
    if (c.state != Chan::State::Open) return Error::plain("SSH channel is not open");
    if (!c.writeError.empty()) return Error::plain(c.writeError);
    if (c.eofSent) return Error::plain("SSH channel input was already ended");
    if (c.remoteClosed) return Error::plain("SSH channel was closed by the server");
    return std::nullopt;
  };
  if (auto err = stopped()) return err;
  if (data.empty()) return std::nullopt;
  c.out.append(data);
  c.outQueued += data.size();
  // outQueued and outAccepted are running totals over the channel's writes. If 1000 bytes were
  // queued before and this write adds 200, it is complete once outAccepted reaches 1200.
  const uint64_t target = c.outQueued;
  core.wake();
  auto over = [&] { return c.outAccepted >= target || stopped().has_value(); };
  uint64_t probe = 0;
  // A probe is sent only for a caller that wants a report, and only if the write is still waiting
  // after kWriteProbeAfter with time left. Its answer tells a server that is alive but not taking
  // data from one that is silent.
  if (report && !c.cv.wait_until(lk, std::min(deadline, deadlineIn(kWriteProbeAfter)), over) &&
      std::chrono::steady_clock::now() < deadline) {
    probe = core.askProbeLocked();
    core.wake();
  }
  c.cv.wait_until(lk, deadline, over);
  if (report) report->serverAnswered = probe != 0 && core.probesHeard >= probe;
  // Tested before stopped(), so a write that was taken in full succeeds even if the channel closed
  // in the meantime.
  if (c.outAccepted >= target) {
    if (report) report->taken = data.size();
    return std::nullopt;
  }
  // Whatever the I/O thread has not taken yet is ours alone (writers are serialised): drop it.
  // What it took (a part may still wait for the window in the loop) goes out.
  if (report) report->taken = data.size() - c.unsent();
  c.dropUnsent();
  if (auto err = stopped()) return err;
  return timeoutError("write");
}

Result<ExitInfo> SshChannel::waitClosed(Deadline deadline) {
  Core& core = *core_;
  Chan& c = *chan_;
  if (core.onLoopThread()) return loopThreadError();
  std::unique_lock<std::mutex> lk(core.mu);
  auto over = [&] { return c.remoteClosed || refusal(core, c).has_value(); };
  if (!c.cv.wait_until(lk, deadline, over)) return timeoutError("wait for the channel to close");
  // The server's close wins over a refusal, so the exit information is still returned after the
  // connection has ended.
  if (c.remoteClosed) return c.exit;
  // Holds a value: the wait ended without remoteClosed, so refusal gave a reason, and mu has been
  // held since.
  return *refusal(core, c);
}

ExitInfo SshChannel::exitInfo() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return chan_->exit;
}

Err SshConnection::settleCloses(Deadline deadline) {
  Core& core = *core_;
  if (core.onLoopThread()) return loopThreadError();
  std::unique_lock<std::mutex> lk(core.mu);
  uint64_t asked = 0;
  for (;;) {
    if (core.ended) return Error::plain(core.endError);
    if (core.closeRequested) return Error::plain("SSH connection closed");
    const bool lingering =
        std::any_of(core.chans.begin(), core.chans.end(), [](auto& c) { return c->lingering; });
    if (!lingering && core.closesSettled >= core.closesSent) return std::nullopt;
    // Starting from 0, the first pass without lingering channels sends a probe. After that a new
    // one goes out only when the last was heard: with asked at 4, nothing is sent until
    // probesHeard reaches 4.
    if (!lingering && asked <= core.probesHeard) {
      asked = core.askProbeLocked();
      core.wake();
    }
    // A wake-up only leads back to the checks at the top. The deadline is a fixed point in time,
    // so repeated rounds do not extend it.
    if (core.settledCv.wait_until(lk, deadline) == std::cv_status::timeout) return timeoutError("close settling");
  }
}

Result<std::shared_ptr<SshChannel>> SshConnection::openChannel(Deadline deadline, std::shared_ptr<ChannelSink> sink) {
  if (core_->onLoopThread()) return loopThreadError();
  auto c = std::make_shared<Chan>();
  c->core = core_.get();
  c->sink = std::move(sink);
  auto channel = std::make_shared<SshChannel>(core_, c);
  {
    // This scope must end before submit, which locks mu itself. On an early return the lock is
    // also gone before the handle's destructor needs it.
    std::lock_guard<std::mutex> lk(core_->mu);
    if (core_->ended) return Error::plain(core_->endError);
    if (core_->closeRequested) return Error::plain("SSH connection closed");
    // Listed before the request is queued, since submit only wakes the core and does not tell it
    // which channel has work.
    core_->chans.push_back(c);
  }
  // On failure the handle goes away here and the I/O thread frees what the open left behind.
  if (auto err = submit(*core_, *c, makeOp(OpKind::Open), deadline, "channel open")) return *err;
  return channel;
}

}  // namespace kv
