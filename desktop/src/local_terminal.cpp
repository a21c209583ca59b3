/*
 * Holds the shared parts of a local terminal's life: finding a session, cutting its output into
 * chunks by cursor, and ending it. close_session is the central path: it marks the output closed
 * and drops the subscription, ends and reaps the shell, then has release_pty wake blocked writers
 * and close the console and writer descriptors. close_all empties the registry first and then
 * sends each session down that path. Each part of a session has its own mutex, so the lock order
 * in the header matters throughout.
 */
#include "desktop/src/local_terminal.hpp"

#include "desktop/src/local_terminal_pty.hpp"
#include "base/encoding.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kv::desktop {
namespace {

Json optionalCode(const std::optional<uint32_t>& code) { return code ? Json(*code) : Json(nullptr); }

// Ends the shell and its session and reaps it; a shell we end records 1.
void endShell(pid_t pid) {
  kill_session(pid);
  kill(pid, SIGKILL);
  int status = 0;
  // The wait blocks until the shell is gone. A signal only interrupts it, so EINTR repeats the
  // call and the shell is not left a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Json TerminalOutput::toJson() const {
  return Json{{"data", data},   {"encoding", "base64"},         {"cursor", cursor}, {"expired", expired},
              {"status", exitCode ? "exited" : "open"}, {"exitCode", optionalCode(exitCode)}, {"eof", eof}};
}

Result<TerminalOutput> read_output_chunk(const OutputState& out, uint64_t cursor) {
  const uint64_t total = out.total();
  if (cursor > total) return Error::plain("Позиция чтения локального терминала недействительна");
  const uint64_t oldest = static_cast<uint64_t>(out.ring.start());
  // Bytes before the ring's start are gone, so the read moves up to it and reports this through
  // `expired`. With oldest 1000, total 3000 and cursor 400, the chunk covers 1000 to 3000 and the
  // new cursor is 3000. A cursor equal to the total gives an empty chunk, not an error.
  const uint64_t start = std::max(cursor, oldest);
  const uint64_t n = std::min<uint64_t>(total - start, kLocalFrameBytes);
  TerminalOutput r;
  r.data = base64Encode(out.ring.copyFrom(static_cast<int64_t>(start), static_cast<size_t>(n)));
  r.cursor = start + n;
  r.expired = cursor < oldest;
  r.exitCode = out.exitCode;
  // An exit code alone is not the end: output may still be arriving, or lie beyond this chunk.
  r.eof = out.exitCode && out.readerEnded && start + n == total;
  return r;
}

void LocalTerminalSession::advance() {
  // An atomic wait compares values, so the count must change before the notify or the waiters
  // would go back to sleep.
  generation.fetch_add(1);
  generation.notify_all();
}

LocalTerminalSession::~LocalTerminalSession() {
  if (process) endShell(*process);
}

LocalTerminals::~LocalTerminals() { close_all(*this); }

uint64_t next_local_counter() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

Result<std::shared_ptr<LocalTerminalSession>> find_session(LocalTerminals& reg, const std::string& id) {
  std::lock_guard lock(reg.mu);
  auto it = reg.sessions.find(id);
  if (it == reg.sessions.end()) return Error::plain("Локальный терминал не найден");
  return it->second;
}

Result<std::string> session_window_label(LocalTerminals& reg, const std::string& id) {
  auto s = find_session(reg, id);
  if (!s) return s.error();
  std::lock_guard lock((*s)->infoMu);
  return (*s)->info.windowLabel;
}

Err check_owner(const LocalTerminalSession& s, const std::string& window) {
  if (s.info.windowLabel != window) return Error::plain("Локальный терминал открыт в другом окне");
  return std::nullopt;
}

void release_pty(LocalTerminalSession& s) {
  std::lock_guard release(s.releaseMu);
  // A second caller waits on releaseMu until the first is done and then leaves here, so the signal
  // is sent once.
  if (s.released) return;
  // First the signal: it ends a write that waits for room, whose lock is taken next, and the
  // reader drains what is already there and ends, even if an escaped process keeps the terminal's
  // other end open.
  if (s.releaseSignal.valid()) {
    uint64_t one = 1;
    ssize_t ignored = write(s.releaseSignal.get(), &one, sizeof one);
    (void)ignored;
  }
  {
    std::lock_guard lock(s.consoleMu);
    s.console.reset();
  }
  {
    std::lock_guard lock(s.writerMu);
    s.writer.reset();
  }
  s.released = true;
}

void close_session(LocalTerminalSession& s) {
  {
    std::lock_guard lock(s.outputMu);
    s.output.closed = true;
    s.output.subscription.reset();
    s.advance();
  }
  {
    std::lock_guard lock(s.processMu);
    if (s.process) {
      endShell(*s.process);
      s.process.reset();
      std::lock_guard out(s.outputMu);
      // An exit code already recorded is kept. Taking the output lock inside the process lock
      // follows the lock order.
      if (!s.output.exitCode) s.output.exitCode = 1;
    }
  }
  release_pty(s);
}

void close_all(LocalTerminals& reg) {
  std::map<std::string, std::shared_ptr<LocalTerminalSession>> taken;
  {
    std::lock_guard lock(reg.mu);
    reg.closing = true;
    taken.swap(reg.sessions);
  }
  // Runs without the registry lock because ending a shell can block; `closing` already keeps new
  // sessions out.
  for (auto& [id, s] : taken) close_session(*s);
}

Json serialize_session_info(const LocalTerminalInfo& info) {
  return Json{{"id", info.id},
              {"name", info.name},
              {"shell", info.shell},
              {"status", info.status},
              {"pid", optionalCode(info.pid)},
              {"exitCode", optionalCode(info.exitCode)},
              {"cols", info.cols},
              {"rows", info.rows},
              {"createdAt", info.createdAt},
              {"windowLabel", info.windowLabel}};
}

}  // namespace kv::desktop
