// The SSH connection engine. A libssh session is not thread-safe, so each connection has one owner:
// an I/O thread that makes every libssh call for it over a non-blocking session. Everyone else
// works through the objects below, whose calls block with a deadline and are safe from any thread.
// Terminals, agent exec channels and SFTP all sit on `SshChannel`; none of them needs the engine to
// know about it.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_session_struct;

namespace kv {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline deadlineIn(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The code of every engine error that means "the deadline passed"; callers that own a
// user-facing time-out message test for it with `hasCode`.
inline constexpr std::string_view kTimeoutCode = "TIMEOUT";

// The texts of a channel open that the server refused (its SSH_MSG_CHANNEL_OPEN_FAILURE, as when
// OpenSSH's MaxSessions is reached), in the user's terms; the error's cause is ChannelRefused.
// kOneChannelAllowed is the refusal of a server that takes no channel beside the terminal's.
inline constexpr std::string_view kChannelRefused =
    "SSH server refused another channel on this connection: it allows only so many at once; this clears "
    "when a transfer ends";
inline constexpr std::string_view kOneChannelAllowed =
    "SSH server refused another channel on this connection: it allows one session channel per connection and "
    "the terminal holds it; file actions and commands need the server to allow more";
// `text` (a message that does not show an error's own text) followed by ": " and the refusal's
// text when `e` is such a refusal, which the user can do something about.
inline std::string withChannelRefusal(std::string text, const Error& e) {
  if (e.cause() == Error::Cause::ChannelRefused) text.append(": ").append(e.text());
  return text;
}

enum class Stream { Stdout = 0, Stderr = 1 };

// How a write stood when it ended: the bytes the connection took (they reach the server; the rest
// was dropped), and whether the server was heard from after the write, held back by the remote
// window, had asked it for a sign of life. A held write with an answering server is a remote
// program that reads no input, not a dead link.
struct WriteReport {
  size_t taken = 0;
  bool serverAnswered = false;
};
// How long a write waits on the remote window before it asks the server for a sign of life.
inline constexpr auto kWriteProbeAfter = std::chrono::seconds(1);

// What the remote side reported about the end of a command.
struct ExitInfo {
  std::optional<int> status;  // "exit-status"
  std::string signal;         // "exit-signal" name without "SIG", e.g. "KILL"; empty when none
  bool coreDumped = false;
  std::string message;        // the error message of an exit signal
};

// Receives a channel's output as it arrives. Runs on the connection's I/O thread: it must return
// promptly and must not call the blocking methods of this connection (they refuse from that thread).
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void onOutput(Stream stream, std::string_view bytes) = 0;
};

namespace sshd {
struct Core;
struct Chan;
}  // namespace sshd

// One SSH session channel. Dropping the last reference closes it (as `close` does, waiting a few
// seconds at most for the server's close) and frees it on the I/O thread. Requests on one channel
// run one at a time in the order they were made; a request on a channel the server has closed
// fails at once.
class SshChannel {
 public:
  SshChannel(std::shared_ptr<sshd::Core> core, std::shared_ptr<sshd::Chan> chan);
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // A pseudo-terminal with the library's default terminal modes.
  Err requestPty(const std::string& term, int cols, int rows, Deadline deadline);
  Err requestShell(Deadline deadline);
  Err exec(const std::string& command, Deadline deadline);
  Err requestSubsystem(const std::string& name, Deadline deadline);
  Err windowChange(int cols, int rows, Deadline deadline);
  // A signal name without "SIG", e.g. "TERM" or "KILL".
  Err sendSignal(const std::string& name, Deadline deadline);
  // Sends EOF once everything written before has been handed to the connection.
  Err sendEof(Deadline deadline);

  // Waits for output of one stream (channels opened without a sink): at least one byte, 0 at the
  // end of the stream, a TIMEOUT error at the deadline, or the error that ended the channel.
  Result<size_t> read(Stream stream, char* buf, size_t n, Deadline deadline);
  // Returns once all bytes have been handed to the connection, respecting the remote window.
  // At the deadline the part not yet taken is dropped and TIMEOUT is returned. With a report, a
  // write held back for kWriteProbeAfter probes the server, and the report says how it ended.
  Err write(std::string_view data, Deadline deadline, WriteReport* report = nullptr);

  // Waits until the remote side has closed the channel and returns its exit report. Output that
  // nobody reads holds the remote side back, so read it (or use a sink) before waiting.
  Result<ExitInfo> waitClosed(Deadline deadline);
  // The exit report as far as it has arrived.
  ExitInfo exitInfo() const;
  // Closes the channel as the connection protocol has it: our EOF now, our CLOSE once the server
  // has closed its side, or at the deadline without that. Returns once the EOF is out; reads,
  // writes and requests fail from then on, and what the server still sends is dropped. On a server
  // that needs it (dropbear) the connection opens no new channel while one is waiting for the
  // server's close; it keeps the channel until the server's close arrives. Closing twice is
  // harmless.
  Err close(Deadline deadline);

 private:
  std::shared_ptr<sshd::Core> core_;
  std::shared_ptr<sshd::Chan> chan_;
};

// One authenticated SSH connection and its I/O thread.
class SshConnection {
 public:
  // Takes over an authenticated session (and its socket) and starts the I/O thread. The session is
  // freed on failure too.
  static Result<std::shared_ptr<SshConnection>> start(ssh_session_struct* session);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Opens a session channel. With a sink, all output goes to it; without one it is kept for
  // `read` (bounded: a reader that falls behind holds the remote side back). A channel whose open
  // outlives the deadline is closed by the I/O thread once the server answers. An open the server
  // refuses while a channel of ours is closing (a server counts it until it has read our CLOSE) is
  // asked again once the closes have settled, at most kOpenRetries times. A refusal fails with the
  // cause ChannelRefused; a channel the server closes at once, with the cause ClosedUnanswered.
  Result<std::shared_ptr<SshChannel>> openChannel(Deadline deadline, std::shared_ptr<ChannelSink> sink = nullptr);

  // Waits until the server has read every CLOSE of our channels: none is still waiting to send
  // its CLOSE, and the server has answered a probe sent after the last one. A server that counts
  // or reuses a closing channel until then is asked again for one only after this.
  Err settleCloses(Deadline deadline);

  // Disconnects: every waiter on this connection wakes with an error, and every later call fails.
  // Returns when the I/O thread has finished (except when called from it).
  void close();
  // False once closed or lost.
  bool alive() const;
  // True once the connection broke under us (the server or the network went away), whatever
  // was closed afterwards; set before any waiter wakes with the loss.
  bool lost() const;
  // Why the connection ended; empty while it is alive.
  std::string endError() const;

 private:
  explicit SshConnection(std::shared_ptr<sshd::Core> core);
  std::shared_ptr<sshd::Core> core_;
};

}  // namespace kv
