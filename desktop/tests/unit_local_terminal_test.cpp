// Local terminals without a shell: the cursor rules of output reads, the wait word, the owner
// check, the terminal-window label rules and the give-back of sessions.
#include "desktop/src/local_terminal.hpp"
#include "desktop/src/terminal_windows.hpp"
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace kv::desktop;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Builds a state that has received exactly this many bytes, appended in 64 KiB pieces with the
// last cut to size: 300000 is four pieces of 65536 and one of 37856. The ring drops its oldest
// bytes beyond kLocalOutputRingBytes, while positions go on counting from the first byte ever
// written.
OutputState outputOf(uint64_t bytes) {
  OutputState out;
  std::string chunk(64 * 1024, 'x');
  for (uint64_t done = 0; done < bytes; done += chunk.size())
    out.ring.append(std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), bytes - done)),
                    kLocalOutputRingBytes);
  return out;
}

// Data that fails to decode counts as length 0, so it fails each row that expects bytes.
size_t decodedLength(const TerminalOutput& r) { return kv::base64Decode(r.data).value_or("").size(); }

}  // namespace

TEST(ReadOutputChunk, CursorRulesAcrossTheRing) {
  // With 3 MiB written and 2 MiB kept, the oldest byte sits at position 1 MiB. Reading from 0
  // therefore starts there, returns 262144 bytes, moves the cursor to 1 MiB + 262144 and sets
  // expired to tell the reader that output was lost.
  const OutputState full = outputOf(3 * kMiB);
  const OutputState exact = outputOf(2 * kMiB);
  const OutputState pending = outputOf(300000);
  struct Case {
    const OutputState* out;
    uint64_t cursor;
    size_t length;
    uint64_t next;
    bool expired;
  } cases[] = {
      {&full, 0, 262144, kMiB + 262144, true},          // behind the oldest kept byte
      {&full, kMiB, 262144, kMiB + 262144, false},      // exactly at it
      {&full, 3 * kMiB, 0, 3 * kMiB, false},            // at the total
      {&exact, 0, 262144, 262144, false},               // 2 MiB: nothing dropped yet
      {&pending, 0, 262144, 262144, false},             // 300,000 pending: a full chunk …
      {&pending, 262144, 37856, 300000, false},         // … then the rest
  };
  for (const auto& c : cases) {
    auto r = read_output_chunk(*c.out, c.cursor);
    ASSERT_TRUE(r.ok()) << c.cursor;
    EXPECT_EQ(decodedLength(*r), c.length) << c.cursor;
    EXPECT_EQ(r->cursor, c.next) << c.cursor;
    EXPECT_EQ(r->expired, c.expired) << c.cursor;
    EXPECT_FALSE(r->eof);
  }
  // A cursor equal to the total is an empty read, but one past it names a byte never written and
  // is an error, not a wait for more.
  auto beyond = read_output_chunk(full, 3 * kMiB + 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text(), "Позиция чтения локального терминала недействительна");
  OutputState one = outputOf(2 * kMiB);
  one.ring.append("y", kLocalOutputRingBytes);
  EXPECT_EQ(one.ring.start(), 1) << "one byte more drops exactly the oldest";
}

// End of output needs all three conditions. A read at 262144 takes the last 37856 bytes and
// reports eof in the same reply, since its new cursor is 300000; a read at 0 stops at 262144 and
// does not. The status follows the exit code alone, so it can be "exited" while bytes remain.
TEST(ReadOutputChunk, EofOnlyWithExitCodeReaderEndAndTheTotalReached) {
  struct Case {
    std::optional<uint32_t> code;
    bool readerEnded;
    uint64_t cursor;
    bool eof;
    const char* status;
  } cases[] = {
      {std::nullopt, true, 300000, false, "open"},
      {3, false, 300000, false, "exited"},
      {3, true, 0, false, "exited"},  // bytes still to come
      {3, true, 262144, true, "exited"},
      {3, true, 300000, true, "exited"},
  };
  for (const auto& c : cases) {
    OutputState out = outputOf(300000);
    out.exitCode = c.code;
    out.readerEnded = c.readerEnded;
    auto r = read_output_chunk(out, c.cursor);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->eof, c.eof) << c.cursor;
    auto json = r->toJson();
    EXPECT_EQ(json["status"], c.status);
    EXPECT_EQ(json["exitCode"], c.code ? kv::Json(*c.code) : kv::Json(nullptr));
  }
}

TEST(LocalTerminalSession, GenerationWrapsAndStillWakes) {
  LocalTerminalSession s;
  // The largest 32-bit value, so the advance below wraps to 0. Waiters must test for a changed
  // value, not a larger one, or they would sleep through the wrap.
  s.generation = 4294967295u;
  auto woke = std::async(std::launch::async, [&] { s.generation.wait(4294967295u); return s.generation.load(); });
  // Gives the other thread time to block in wait. If it has not got there yet, the wait returns at
  // once because the value already differs, so the result does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.advance();
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(woke.get(), 0u);
}

// An empty result means the caller owns the session; a new session belongs to "main". Case and
// trailing spaces count.
TEST(LocalTerminalSession, OwnerCheckComparesBytes) {
  LocalTerminalSession s;
  EXPECT_FALSE(check_owner(s, "main"));
  for (const char* other : {"Main", "main ", "terminal-local-1"})
    EXPECT_EQ(check_owner(s, other)->text(), "Локальный терминал открыт в другом окне") << other;
}

// Comparing the dumped text fixes the key order as well as the values. An unset pid and exit code
// appear as null rather than being left out.
TEST(LocalTerminalSession, SerializedInfoKeepsKeyOrderAndNulls) {
  LocalTerminalInfo info;
  info.id = "local-1-2-3";
  info.shell = "/bin/sh";
  info.createdAt = 2;
  EXPECT_EQ(serialize_session_info(info).dump(),
            R"({"id":"local-1-2-3","name":"Этот компьютер","shell":"/bin/sh","status":"open","pid":null,)"
            R"("exitCode":null,"cols":80,"rows":24,"createdAt":2,"windowLabel":"main"})");
}

// An id is "local-" plus at least one ASCII letter, digit or hyphen, 96 bytes at most: 6 + 90
// passes and 6 + 91 does not.
TEST(TerminalWindowLabel, AcceptsOnlyTheIdAlphabet) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"local-", false},  {"local-A", true},           {"local-" + std::string(90, '9'), true},
      {"local-" + std::string(91, '9'), false},          {"local-1.2", false}, {"local-1_2", false},
      {"local-ж", false}, {"Local-1", false},          {"local-1-2-3", true},
  };
  for (const auto& c : cases) {
    auto label = terminal_window_label(c.id);
    EXPECT_EQ(label.ok(), c.ok) << c.id;
    if (label) EXPECT_EQ(*label, "terminal-" + c.id);
    else EXPECT_EQ(label.error().text(), "Недействительный локальный терминал");
  }
  // The reverse mapping strips "terminal-" from the front and accepts the rest only if it is a
  // local id, so "terminal-local-" fails for having nothing after its prefix.
  EXPECT_EQ(session_id_from_label("terminal-local-7"), std::optional<std::string>("local-7"));
  for (const char* label : {"terminal-", "main", "terminal-remote-1", "terminal-local-", "xterminal-local-1"})
    EXPECT_EQ(session_id_from_label(label), std::nullopt) << label;
}

TEST(TerminalWindows, MoveGuardRefusesASecondMoveUntilReleased) {
  auto windows = std::make_shared<TerminalWindows>();
  auto first = begin_terminal_move(windows, "local-1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(begin_terminal_move(windows, "local-1").error().text(), "Перенос терминала уже выполняется");
  // Guards are per session, so local-2 is free while local-1 is moving. This temporary guard is
  // released at the end of the statement.
  EXPECT_TRUE(begin_terminal_move(windows, "local-2").ok());
  // Assigning an error over the result destroys the guard it held, and that is what frees local-1
  // for the next move.
  first = kv::Error::plain("released");
  EXPECT_TRUE(begin_terminal_move(windows, "local-1").ok());
}

TEST(TerminalWindows, ReassignGivesBackOnlyTheWindowsOwnSessions) {
  LocalTerminals reg;
  for (const char* id : {"local-1", "local-2", "local-3"}) {
    auto s = std::make_shared<LocalTerminalSession>();
    s->info.id = id;
    reg.sessions[id] = s;
  }
  // local-1 and local-3 go to the same window while local-2 stays with "main", so the call must go
  // by the window label and not by the session's own id.
  reg.sessions["local-1"]->info.windowLabel = "terminal-local-1";
  reg.sessions["local-3"]->info.windowLabel = "terminal-local-1";
  reg.sessions["local-1"]->output.subscription = OutputSubscription{};
  EXPECT_TRUE(reassign_window_sessions(reg, "main").empty());
  EXPECT_EQ(reassign_window_sessions(reg, "terminal-local-1"), (std::vector<std::string>{"local-1", "local-3"}));
  for (auto& [id, s] : reg.sessions) EXPECT_EQ(s->info.windowLabel, "main") << id;
  EXPECT_FALSE(reg.sessions["local-1"]->output.subscription) << "the old window's stream ends";
  // The generation moves from 0 to 1, so a reader waiting on the old value wakes and notices the
  // change.
  EXPECT_EQ(reg.sessions["local-1"]->generation.load(), 1u);
  // The sessions already belong to "main", so a repeated call finds nothing to give back.
  EXPECT_TRUE(reassign_window_sessions(reg, "terminal-local-1").empty());
}
