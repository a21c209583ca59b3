// State shared between the callers of the SSH engine and its I/O thread. Fields marked "loop" are
// touched by the I/O thread alone; all others are guarded by `Core::mu`. The I/O thread never holds
// `mu` while it calls libssh, because libssh runs our callbacks from inside its calls and they take it.
#pragma once

#include "platform/fd.hpp"
#include "src/ssh_engine.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::sshd {

// Output kept for `read` per stream; beyond it the I/O thread leaves bytes in libssh, whose window
// then stops the remote side.
inline constexpr size_t kReadBufferBytes = 1 << 20;
// At most this much is handed to libssh in one write call.
inline constexpr size_t kWriteChunkBytes = 1 << 20;
// How long a channel whose handle was dropped without a close waits for the server's close.
inline constexpr auto kReleaseLinger = std::chrono::seconds(5);
// How many times an open that the server refused while a channel of ours was closing is asked again.
inline constexpr int kOpenRetries = 3;

enum class OpKind { Open, Pty, Shell, Exec, Subsystem, WindowChange, Signal, Eof, Close };

// One request on a channel. The caller queues it and waits; the I/O thread runs it, possibly over
// several turns while libssh answers SSH_AGAIN.
struct Op {
  OpKind kind;
  std::string text;  // terminal type, command, subsystem or signal name
  int cols = 0;
  int rows = 0;
  Deadline deadline{};   // the caller's; a close waits for the server's close until then
  bool started = false;  // libssh was called for it: it can no longer be withdrawn
  bool sent = false;     // its request went to libssh, which alone knows whether it was answered
  // An open refused while a channel of ours was closing is asked again, at most kOpenRetries
  // times, once the server has answered a probe sent after our last CLOSE (probeMark).
  int retries = 0;
  bool closingAtSend = false;  // an open: a channel of ours was closing when it went out
  bool awaitingSettle = false; // an open: refused, waits for the closes to settle before asking again
  uint64_t probeMark = 0;
  bool done = false;
  Err result;
};

struct Core;

struct Chan {
  enum class State { Opening, Open, Failed };

  Core* core = nullptr;                     // set once; the core outlives its channels
  std::shared_ptr<ChannelSink> sink;        // set once
  std::condition_variable cv;

  State state = State::Opening;
  std::string failure;                      // why the open failed
  std::deque<std::shared_ptr<Op>> ops;
  bool localClosed = false;                 // closed for our callers: no more requests, reads or writes
  // Our EOF is out and our CLOSE waits for the server's close (or lingerUntil); on a server that
  // needs it, a new channel is opened only once no channel of the connection lingers.
  bool lingering = false;
  Deadline lingerUntil{};
  bool closeSent = false;                   // our CLOSE went out
  bool eofSent = false;
  std::string writeError;                   // libssh refused a write: the channel takes no more
  bool remoteEof = false;
  bool remoteClosed = false;
  bool released = false;                    // the handle is gone: free the channel
  bool held[2] = {false, false};            // libssh keeps output that was not taken yet
  std::string in[2];                        // output for read(), from inPos[] on
  std::string outputError;                  // kept output could not be fetched from libssh
  size_t inPos[2] = {0, 0};
  bool writing = false;                     // a writer is in write(); the others wait their turn
  std::string out;                          // written; the I/O thread takes it from outPos on
  size_t outPos = 0;
  uint64_t outQueued = 0;                   // bytes ever queued (less those dropped at a deadline)
  uint64_t outAccepted = 0;                 // bytes libssh has taken
  ExitInfo exit;

  ssh_channel ch = nullptr;                 // loop
  ssh_channel_callbacks_struct callbacks{};  // loop
  std::string carry;                        // loop: taken from `out`, not yet accepted by libssh
  uint64_t declines[2] = {0, 0};            // loop: times onData left bytes in libssh

  size_t buffered(int s) const { return in[s].size() - inPos[s]; }
  size_t unsent() const { return out.size() - outPos; }
  // Drops what the I/O thread has not taken yet.
  void dropUnsent() {
    outQueued -= unsent();
    out.clear();
    outPos = 0;
  }
};

struct Core {
  std::mutex mu;
  std::condition_variable endedCv;
  bool closeRequested = false;
  bool ended = false;        // closed or lost; no libssh object is left once the loop has gone
  bool lost = false;         // ended because the connection broke, not because we closed it
  std::string endError;
  std::vector<std::shared_ptr<Chan>> chans;

  UniqueFd wakeFd;  // eventfd the loop polls beside the session socket
  std::atomic<std::thread::id> loopId{};
  std::mutex threadMu;
  std::thread thread;        // guarded by threadMu

  ssh_session session = nullptr;        // loop
  // Set before the loop starts: a new channel opens only once no channel lingers (the server's
  // version needs it, opensWaitForLingeringCloses).
  bool opensWaitForCloses = false;
  ssh_counter_struct received{};        // loop: libssh counts the packets it processed here

  // Probes: keepalives with want-reply that ask the server for a sign of life. Callers (and the
  // loop) ask for one with a new mark (probesAsked); the loop sends it and notes the mark
  // (probesSent); probesHeard is the last sent mark after which a packet from the server arrived.
  uint64_t probesAsked = 0;
  uint64_t probesSent = 0;
  uint64_t probesHeard = 0;
  // CLOSEs of our channels that went out, and how many of them the server has surely read: those
  // sent before a probe it answered. A server that counts a closing channel against its limit
  // until it has read our CLOSE may refuse an open until then.
  uint64_t closesSent = 0;
  uint64_t closesSettled = 0;
  std::condition_variable settledCv;   // a close went out, a probe was answered, or the loop ended

  // Asks for a probe; its mark. Caller holds mu.
  uint64_t askProbeLocked() {
    if (probesAsked == probesSent) ++probesAsked;  // one already asked and not sent yet serves too
    return probesAsked;
  }

  void wake();
  bool onLoopThread() const { return std::this_thread::get_id() == loopId.load(); }
};

// The I/O thread's body.
void runLoop(std::shared_ptr<Core> core);

}  // namespace kv::sshd
