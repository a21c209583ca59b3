/*
 * Carries out the terminal commands: open, list, close, read, subscribe, acknowledge, unsubscribe,
 * write and resize. Opening builds the pseudo-terminal, the shell and the session, starts its
 * threads and only then puts it in the registry. The commands on an existing session first fetch
 * it under the registry lock and then take just the session locks they need, so a slow one does
 * not hold up the registry. Output goes to a subscriber one frame at a time: the acknowledgement
 * moves the subscription's cursor and wakes those waiting on the generation.
 */
#include "desktop/src/local_terminal_commands.hpp"

#include "desktop/src/local_terminal_pty.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transport.hpp"
#include "base/json.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

constexpr size_t kMaxInputBytes = 64 * 1024;
constexpr const char* kSizeRefused = "Размер терминала должен быть от 1 до 1000 строк и столбцов";
constexpr const char* kEnded = "Локальный терминал завершён";

bool sizeOk(uint16_t v) { return v >= 1 && v <= 1000; }

uint64_t nowMillis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // uint64_t.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

Error prefixed(const char* what, const Error& e) { return Error::plain(std::string(what) + e.text()); }

// Writes all of `data` to the master, which other holders may have made non-blocking: a full
// input buffer is waited out until the terminal is released.
Err writeAll(int fd, int releaseSignal, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::plain(osErrorText(errno));
    // Reached when the input is full or a write took nothing. `revents` start at 0, so an
    // interrupted poll leaves them clear and the loop simply writes again.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {releaseSignal, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Error::plain(osErrorText(errno));
    // The signal is polled but not read here, so it stays readable for later waiters. Part of the
    // data may already have been delivered when EIO is returned.
    if (fds[1].revents & POLLIN) return Error::plain(osErrorText(EIO));
  }
  return std::nullopt;
}

}  // namespace

Json serialize_ok_result(bool ok) { return Json{{"ok", ok}}; }

Result<Json> open_local_terminal(LocalTerminals& reg, std::optional<uint16_t> colsArg,
                                 std::optional<uint16_t> rowsArg) {
  const uint16_t cols = colsArg.value_or(80), rows = rowsArg.value_or(24);
  auto shell = resolve_login_shell();
  if (!shell) return shell.error();
  auto home = resolve_home_folder();
  if (!home) return home.error();
  ShellCommand cmd{*shell, *home, {}};
  if (!sizeOk(cols) || !sizeOk(rows)) return Error::plain(kSizeRefused);

  // Held until the session is in the map, so that the count and the insertion are one step: with
  // 15 sessions open, two openings at once cannot both pass. It also keeps close_all from emptying
  // the registry in between and missing the new session.
  std::lock_guard lock(reg.mu);
  if (reg.closing) return Error::plain("Приложение завершает работу");
  if (reg.updating) return Error::plain("Устанавливается обновление Kestrelvane");
  if (reg.sessions.size() >= kMaxLocalTerminals)
    return Error::plain("Можно открыть не более 16 локальных терминалов. Закройте завершённые сессии.");
  cmd.variables = {{"TERM", "xterm-256color"},
                   {"COLORTERM", "truecolor"},
                   {"TERM_PROGRAM", "Kestrelvane"},
                   {"TERM_PROGRAM_VERSION", kDesktopVersion}};

  auto pty = open_pty(cols, rows);
  if (!pty) return prefixed("Не удалось создать локальный терминал: ", pty.error());
  // Non-blocking: a write that finds the input full waits in poll, where the release ends it.
  if (fcntl(pty->master.get(), F_SETFL, fcntl(pty->master.get(), F_GETFL) | O_NONBLOCK) != 0)
    return prefixed("Не удалось создать локальный терминал: ", Error::plain(osErrorText(errno)));
  UniqueFd release(eventfd(0, EFD_CLOEXEC));
  if (!release.valid()) return prefixed("Не удалось создать локальный терминал: ", Error::plain(osErrorText(errno)));
  // Duplicates share the master's status flags, so O_NONBLOCK holds for them too. With separate
  // descriptors, release_pty can close the console and the writer while the reader still drains
  // its own.
  auto reader = duplicate_fd(pty->master.get());
  if (!reader) return prefixed("Не удалось открыть вывод терминала: ", reader.error());
  auto writer = duplicate_fd(pty->master.get());
  if (!writer) return prefixed("Не удалось открыть ввод терминала: ", writer.error());
  auto pid = spawn_on_pty(pty->slave.get(), cmd);
  if (!pid) return prefixed("Не удалось запустить оболочку: ", pid.error());

  auto s = std::make_shared<LocalTerminalSession>();
  s->process = *pid;  // from here on the session record ends the shell if anything fails
  const uint64_t createdAt = nowMillis();
  const uint64_t n = next_local_counter();
  // The counter keeps ids apart within one millisecond, e.g. local-4321-1700000000000-1 and
  // local-4321-1700000000000-2.
  s->info.id = fmt::format("local-{}-{}-{}", getpid(), createdAt, n);
  s->info.shell = validUTF8Runs(*shell);
  s->info.pid = static_cast<uint32_t>(*pid);
  s->info.cols = cols;
  s->info.rows = rows;
  s->info.createdAt = createdAt;
  s->console = std::move(pty->master);
  s->writer = std::move(*writer);
  s->releaseSignal = std::move(release);
  pty->slave.reset();  // the shell holds the terminal open now

  // The session is not in the registry yet, so a failure has to be cleaned up here: no later
  // close_all would find it.
  if (auto err = start_session_threads(s, std::move(*reader))) {
    close_session(*s);
    return *err;
  }
  reg.sessions.emplace(s->info.id, s);
  return serialize_session_info(s->info);
}

Json list_local_terminals(LocalTerminals& reg) {
  std::vector<LocalTerminalInfo> infos;
  {
    std::lock_guard lock(reg.mu);
    for (auto& [id, s] : reg.sessions) {
      LocalTerminalInfo copy;
      {
        std::lock_guard info(s->infoMu);
        copy = s->info;
      }
      std::lock_guard out(s->outputMu);
      // The stored info keeps its initial "open" and null, so the copy gets its exit state from
      // the output, under that lock.
      copy.exitCode = s->output.exitCode;
      copy.status = copy.exitCode ? "exited" : "open";
      infos.push_back(std::move(copy));
    }
  }
  // Equal times keep the map's order, which compares ids as text: an id ending in -10 comes before
  // one ending in -9.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  Json out = Json::array();
  for (const auto& i : infos) out.push_back(serialize_session_info(i));
  return out;
}

// The session leaves the registry under the lock and is ended outside it, so that the UI thread,
// which takes the registry lock too, never waits for a shell to die.
Result<Json> close_local_terminal(LocalTerminals& reg, const std::string& id) {
  std::shared_ptr<LocalTerminalSession> s;
  {
    std::lock_guard lock(reg.mu);
    auto it = reg.sessions.find(id);
    if (it == reg.sessions.end()) return Error::plain("Локальный терминал не найден");
    s = std::move(it->second);
    reg.sessions.erase(it);
  }
  // A command that found the session earlier holds its own shared_ptr, so the object stays valid
  // for it after this close.
  close_session(*s);
  return serialize_ok_result(true);
}

Result<Json> read_local_terminal(LocalTerminals& reg, const std::string& id, std::optional<uint64_t> cursor,
                                 const std::string& window) {
  auto s = find_session(reg, id);
  if (!s) return s.error();
  std::lock_guard info((*s)->infoMu);
  if (auto err = check_owner(**s, window)) return *err;
  std::lock_guard out((*s)->outputMu);
  // Without a cursor the read asks for position 0; if the ring has dropped its beginning, the
  // chunk starts at the oldest byte kept and is marked expired.
  auto chunk = read_output_chunk((*s)->output, cursor.value_or(0));
  if (!chunk) return chunk.error();
  return chunk->toJson();
}

Result<Json> subscribe_local_terminal(LocalTerminals& reg, const std::string& id, std::optional<uint64_t> cursor,
                                      PageChannel channel, const std::string& window) {
  auto found = find_session(reg, id);
  if (!found) return found.error();
  auto& s = **found;
  std::lock_guard info(s.infoMu);
  if (auto err = check_owner(s, window)) return *err;
  std::lock_guard out(s.outputMu);
  // Only a closed session is refused. One whose shell has merely exited can still be subscribed
  // to, so the rest of its output can be delivered.
  if (s.output.closed) return Error::plain(kEnded);
  const uint64_t from = cursor.value_or(0);
  if (from > s.output.total()) return Error::plain("Позиция чтения локального терминала недействительна");
  OutputSubscription sub;
  sub.id = fmt::format("stream-{}", next_local_counter());
  sub.window = window;
  sub.channel = std::make_shared<PageChannel>(std::move(channel));
  sub.cursor = from;
  std::string subId = sub.id;
  // Replaces any earlier subscription, whose id then no longer matches in an acknowledgement or an
  // unsubscribe.
  s.output.subscription = std::move(sub);
  s.advance();
  return Json{{"subscriptionId", subId}};
}

Result<Json> ack_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& subscriptionId,
                                uint64_t sequence, const std::string& window) {
  auto found = find_session(reg, id);
  if (!found) return found.error();
  auto& s = **found;
  std::lock_guard out(s.outputMu);
  auto& sub = s.output.subscription;
  // A late or repeated acknowledgement changes nothing and still answers ok. With frame 3 in
  // flight and its cursor at 5000, the first one for 3 moves the subscription to 5000; a second
  // finds nothing in flight.
  if (sub && sub->id == subscriptionId && sub->window == window && sub->inFlight &&
      sub->inFlight->sequence == sequence) {
    sub->cursor = sub->inFlight->cursor;
    sub->acknowledged = OutputSubscription::Acknowledged{sub->inFlight->exitCode, sub->inFlight->eof};
    sub->inFlight.reset();
    // Acknowledging the last frame ends the subscription, so `sub` must not be read after this.
    if (sub->acknowledged->eof) sub.reset();
    s.advance();
  }
  return serialize_ok_result(true);
}

Json unsubscribe_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& subscriptionId,
                                const std::string& window) {
  auto found = find_session(reg, id);
  if (!found) return serialize_ok_result(true);
  auto& s = **found;
  std::lock_guard out(s.outputMu);
  auto& sub = s.output.subscription;
  // The id must match, so a late unsubscribe for a replaced subscription leaves the newer one in
  // place.
  if (sub && sub->id == subscriptionId && sub->window == window) {
    sub.reset();
    s.advance();
  }
  return serialize_ok_result(true);
}

Result<Json> write_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& data,
                                  const std::string& window) {
  if (data.size() > kMaxInputBytes)
    return Error::plain("Слишком большой фрагмент ввода терминала (максимум 64 КиБ)");
  auto found = find_session(reg, id);
  if (!found) return found.error();
  auto& s = **found;
  {
    std::lock_guard out(s.outputMu);
    if (s.output.exitCode) return Error::plain(kEnded);
  }
  // Held for the whole write, so that two inputs do not mix. The info lock is taken inside it, as
  // the lock order asks, and let go before the write, which can wait long; otherwise a listing or
  // a resize would wait with it.
  std::lock_guard writer(s.writerMu);
  {
    std::lock_guard info(s.infoMu);
    if (auto err = check_owner(s, window)) return *err;
  }
  // release_pty empties the writer under this same lock, so a descriptor found valid here stays
  // open through the write.
  if (!s.writer.valid()) return Error::plain(kEnded);
  if (auto err = writeAll(s.writer.get(), s.releaseSignal.get(), data))
    return prefixed("Не удалось передать ввод терминалу: ", *err);
  return serialize_ok_result(true);
}

Result<Json> resize_local_terminal(LocalTerminals& reg, const std::string& id, uint16_t cols, uint16_t rows,
                                   const std::string& window) {
  if (!sizeOk(cols) || !sizeOk(rows)) return Error::plain(kSizeRefused);
  auto found = find_session(reg, id);
  if (!found) return found.error();
  auto& s = **found;
  std::lock_guard info(s.infoMu);
  if (auto err = check_owner(s, window)) return *err;
  std::lock_guard console(s.consoleMu);
  if (!s.console.valid()) return Error::plain(kEnded);
  if (auto err = resize_pty(s.console.get(), cols, rows)) return prefixed("Не удалось изменить размер терминала: ", *err);
  // Recorded only once the terminal has taken the new size, so a failed resize leaves the listed
  // size as it was.
  s.info.cols = cols;
  s.info.rows = rows;
  return serialize_ok_result(true);
}

}  // namespace kv::desktop
