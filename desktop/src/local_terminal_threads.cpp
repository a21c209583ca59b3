// The three threads of a local terminal session: the output reader, the exit watcher and the
// output stream that sends frames to the subscribed page, one at a time under acknowledgement.
#include "desktop/src/local_terminal.hpp"

#include "desktop/src/local_terminal_pty.hpp"
#include "desktop/src/transport.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace kv::desktop {
namespace {

constexpr auto kExitPoll = std::chrono::milliseconds(25);

// Reads into the ring until the end of output, an error other than EINTR, or the release signal;
// after the signal it takes only what is already there.
void pty_reader_thread(std::shared_ptr<LocalTerminalSession> s, UniqueFd reader) {
  pthread_setname_np(pthread_self(), "local-pty-out");
  char buf[kLocalReadChunkBytes];
  bool draining = false;
  for (;;) {
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {s->releaseSignal.get(), POLLIN, 0}};
    int rc = poll(fds, draining ? 1 : 2, draining ? 0 : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (!draining && (fds[1].revents & POLLIN)) {
      draining = true;
      continue;
    }
    if (rc == 0) break;  // drained
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(reader.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once every slave end is closed, or 0
    {
      std::lock_guard lock(s->outputMu);
      s->output.ring.append(std::string_view(buf, static_cast<size_t>(n)), kLocalOutputRingBytes);
    }
    s->advance();
  }
  {
    std::lock_guard lock(s->outputMu);
    s->output.readerEnded = true;
  }
  s->advance();
}

// Polls the shell every 25 ms. Its end is seen without reaping it (WNOWAIT), so that its pid,
// which is its session's id, cannot be reused before the rest of the session has been killed.
void child_waiter_thread(std::shared_ptr<LocalTerminalSession> s) {
  pthread_setname_np(pthread_self(), "local-pty-proc");
  std::unique_lock lock(s->processMu);
  while (s->process) {
    const pid_t pid = *s->process;
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && info.si_pid == 0) {
      lock.unlock();
      std::this_thread::sleep_for(kExitPoll);
      lock.lock();
      continue;
    }
    uint32_t code = 1;
    if (rc == 0)
      code = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                        : 128u + static_cast<uint32_t>(info.si_status);
    else
      kill(pid, SIGKILL);
    // The rest of the session goes before the exit shows, so that no one who sees "exited" finds
    // a process of the session still running.
    kill_session(pid);
    {
      std::lock_guard out(s->outputMu);
      if (!s->output.exitCode) s->output.exitCode = code;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->process.reset();
  }
  lock.unlock();
  s->advance();
  release_pty(*s);
}

// Whether a chunk is worth a frame for this subscription.
bool isNews(const OutputSubscription& sub, const TerminalOutput& chunk) {
  if (!chunk.data.empty() || chunk.expired || !sub.acknowledged) return true;
  return chunk.exitCode != sub.acknowledged->exitCode || chunk.eof != sub.acknowledged->eof;
}

void subscription_pump_thread(std::shared_ptr<LocalTerminalSession> s) {
  pthread_setname_np(pthread_self(), "local-pty-strm");
  for (;;) {
    std::unique_lock lock(s->outputMu);
    if (s->output.closed) return;
    auto& sub = s->output.subscription;
    if (sub && !sub->inFlight) {
      auto chunk = read_output_chunk(s->output, sub->cursor);
      if (chunk && isNews(*sub, *chunk)) {
        const uint64_t sequence = sub->nextSequence++;
        sub->inFlight = OutputSubscription::Frame{sequence, chunk->cursor, chunk->exitCode, chunk->eof};
        std::string id = sub->id;
        auto channel = sub->channel;
        lock.unlock();
        Json frame{{"subscriptionId", id}, {"sequence", sequence}};
        Json body = chunk->toJson();
        for (auto& [key, value] : body.items()) frame[key] = std::move(value);
        if (channel->send(frame)) {
          std::lock_guard again(s->outputMu);
          if (s->output.subscription && s->output.subscription->id == id) s->output.subscription.reset();
        }
        continue;
      }
    }
    const uint32_t seen = s->generation.load();
    lock.unlock();
    s->generation.wait(seen);
  }
}

// No exception leaves a session thread: it would end the whole program.
template <class F>
Err startThread(const char* failure, F&& body) {
  try {
    std::thread([body = std::forward<F>(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::plain(std::string(failure) + osErrorText(e.code().value()));
  }
  return std::nullopt;
}

}  // namespace

Err start_session_threads(const std::shared_ptr<LocalTerminalSession>& s, UniqueFd reader) {
  auto readerFd = std::make_shared<UniqueFd>(std::move(reader));
  if (auto err = startThread("Не удалось запустить чтение терминала: ",
                             [s, readerFd] { pty_reader_thread(s, std::move(*readerFd)); }))
    return err;
  if (auto err = startThread("Не удалось запустить наблюдение за терминалом: ", [s] { child_waiter_thread(s); }))
    return err;
  return startThread("Не удалось запустить поток вывода терминала: ", [s] { subscription_pump_thread(s); });
}

}  // namespace kv::desktop
