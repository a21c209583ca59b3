// Local terminals: the registry, one session per shell on a pseudo-terminal with its output ring,
// its wait word and its three threads (output reader, exit watcher, output stream), the owner
// check, and the end of one session or of all of them.
#pragma once

#include "desktop/core/shell.hpp"
#include "base/buffer.hpp"
#include "base/errors.hpp"
#include "platform/fd.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kv::desktop {

inline constexpr size_t kLocalOutputRingBytes = 2 * 1024 * 1024;
inline constexpr size_t kLocalReadChunkBytes = 16 * 1024;
inline constexpr size_t kLocalFrameBytes = 256 * 1024;
inline constexpr size_t kMaxLocalTerminals = 16;
inline constexpr const char* kLocalTerminalName = "Этот компьютер";

struct LocalTerminalInfo {
  std::string id;
  std::string name = kLocalTerminalName;
  std::string shell;
  std::string status = "open";
  std::optional<uint32_t> pid;
  std::optional<uint32_t> exitCode;
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint64_t createdAt = 0;
  std::string windowLabel = kMainWindow;
};

struct OutputSubscription {
  struct Frame {
    uint64_t sequence = 0;
    uint64_t cursor = 0;  // just after the frame's bytes
    std::optional<uint32_t> exitCode;
    bool eof = false;
  };
  struct Acknowledged {
    std::optional<uint32_t> exitCode;
    bool eof = false;
  };
  std::string id;
  std::string window;  // the owner window label
  std::shared_ptr<PageChannel> channel;
  uint64_t cursor = 0;
  uint64_t nextSequence = 1;
  std::optional<Frame> inFlight;
  std::optional<Acknowledged> acknowledged;
};

struct OutputState {
  byteRing ring;
  std::optional<OutputSubscription> subscription;
  std::optional<uint32_t> exitCode;
  bool readerEnded = false;
  bool closed = false;
  uint64_t total() const { return static_cast<uint64_t>(ring.end()); }
};

// A chunk of output by cursor: the read command's result and the body of every frame.
struct TerminalOutput {
  std::string data;  // standard base64
  uint64_t cursor = 0;
  bool expired = false;
  std::optional<uint32_t> exitCode;
  bool eof = false;
  Json toJson() const;
};

// The chunk from `cursor`, at most 256 KiB; the caller holds the output lock.
Result<TerminalOutput> read_output_chunk(const OutputState& out, uint64_t cursor);

struct LocalTerminalSession {
  LocalTerminalSession() = default;
  LocalTerminalSession(const LocalTerminalSession&) = delete;
  LocalTerminalSession& operator=(const LocalTerminalSession&) = delete;
  // A shell still in its slot is ended with its whole session.
  ~LocalTerminalSession();

  // Lock order: writer before info; info before console and before output; process before output;
  // release before console and writer (one after the other). The output lock is innermost.
  std::mutex infoMu;
  LocalTerminalInfo info;  // status and exitCode stay "open"/null here
  std::mutex outputMu;
  OutputState output;
  std::mutex consoleMu;
  UniqueFd console;  // the master, for resizes
  std::mutex writerMu;
  UniqueFd writer;  // a duplicate of the master, for input
  std::mutex processMu;
  std::optional<pid_t> process;  // the shell, until the exit watcher or a close takes it
  UniqueFd releaseSignal;        // an eventfd, signalled once by release_pty
  std::atomic<uint32_t> generation{0};
  std::mutex releaseMu;
  std::atomic<bool> released{false};

  // Adds 1 to generation (wrapping) and wakes everyone waiting on it.
  void advance();
};

struct LocalTerminals {
  LocalTerminals() = default;
  LocalTerminals(const LocalTerminals&) = delete;
  LocalTerminals& operator=(const LocalTerminals&) = delete;
  ~LocalTerminals();

  std::mutex mu;  // the registry lock
  std::map<std::string, std::shared_ptr<LocalTerminalSession>> sessions;
  bool updating = false;
  bool closing = false;
};

// The process-wide counter of session and subscription numbers: 1, 2, 3, …
uint64_t next_local_counter();

Result<std::shared_ptr<LocalTerminalSession>> find_session(LocalTerminals& reg, const std::string& id);
Result<std::string> session_window_label(LocalTerminals& reg, const std::string& id);
// The owner check; the caller holds the session's info lock.
Err check_owner(const LocalTerminalSession& s, const std::string& window);

// Starts the reader (which owns `reader`), the exit watcher and the output stream.
Err start_session_threads(const std::shared_ptr<LocalTerminalSession>& s, UniqueFd reader);
void close_session(LocalTerminalSession& s);
void release_pty(LocalTerminalSession& s);
void close_all(LocalTerminals& reg);

Json serialize_session_info(const LocalTerminalInfo& info);

}  // namespace kv::desktop
