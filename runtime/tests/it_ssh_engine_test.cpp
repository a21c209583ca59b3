// The SSH engine against a real sshd: exec channels, a PTY shell, many channels of one connection
// used from many threads, flow control, and connection ends that must wake every waiter.
#include "src/ssh_engine.hpp"
#include "support/batching_relay.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <future>
#include <thread>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::Stream;

namespace {

// Reads one stream to its end.
kv::Result<std::string> drain(kv::SshChannel& ch, Stream s, kv::Deadline deadline) {
  // The deadline covers the whole stream and not each read. A read of 0 bytes marks the end; on an
  // error the output gathered so far is dropped.
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ch.read(s, buf, sizeof buf, deadline);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

struct ExecResult {
  std::string out, err;
  kv::ExitInfo exit;
  std::string failure;  // first error on the way, empty when all worked
};

ExecResult failed(std::string why) {
  ExecResult r;
  r.failure = std::move(why);
  return r;
}

// Each step shares one deadline, and the first step that fails puts its name and reason into
// failure, so the other fields count only when that is empty.
ExecResult runExec(kv::SshConnection& conn, const std::string& command, std::chrono::seconds limit = 20s) {
  auto deadline = kv::deadlineIn(limit);
  auto ch = conn.openChannel(deadline);
  if (!ch) return failed("open: " + ch.error().text());
  if (auto err = (*ch)->exec(command, deadline)) return failed("exec: " + err->text());
  // Both streams are read at once. They share the channel's window, so unread bytes of one could
  // stall the command while the other is being waited for.
  auto err = std::async(std::launch::async, [&] { return drain(**ch, Stream::Stderr, deadline); });
  auto out = drain(**ch, Stream::Stdout, deadline);
  // Collected before either result is checked, so the second thread is done with the channel on
  // every way out.
  auto errText = err.get();
  if (!out) return failed("stdout: " + out.error().text());
  if (!errText) return failed("stderr: " + errText.error().text());
  auto exit = (*ch)->waitClosed(deadline);
  if (!exit) return failed("wait: " + exit.error().text());
  return {*out, *errText, *exit, ""};
}

// What "seq 1 n" prints: for 3 that is "1\n2\n3\n".
std::string seqOutput(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Collects a channel's output as the terminal ring would.
class Collector : public kv::ChannelSink {
 public:
  // Both streams go into one text, as on a terminal. The lock is needed because the test thread
  // searches the same string while output arrives.
  void onOutput(Stream, std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    data_.append(bytes);
    cv_.notify_all();
  }
  // Searches everything collected so far, so text that came before the call counts too. Returns
  // false when the limit passes without a match.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return data_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// Records the failure and returns null, because ASSERT cannot be used in a function that returns a
// value. Callers must check the pointer.
std::shared_ptr<kv::SshConnection> login(FixtureLogin& l) {
  auto r = l.connectWithKey();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? r->client : nullptr;
}

// One key login to the shared server per test.
class SshEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.ok()) << f_.error();
    conn = login(login_);
    ASSERT_TRUE(conn);
  }
  // A channel whose command never reads its input and prints nothing.
  std::shared_ptr<kv::SshChannel> sleeper() {
    auto ch = conn->openChannel(kv::deadlineIn(10s));
    EXPECT_TRUE(ch.ok()) << (ch.ok() ? "" : ch.error().text());
    if (!ch.ok()) return nullptr;
    // The leading exec replaces the shell, so the channel's command is the sleep itself, and it
    // ends on its own after 60 s at the latest.
    EXPECT_FALSE((*ch)->exec("exec sleep 60", kv::deadlineIn(10s)));
    return *ch;
  }

  SshdFixture& f_ = SshdFixture::shared();
  FixtureLogin login_{f_};
  // Declared last and so released first, before the login and the server reference it was made
  // from.
  std::shared_ptr<kv::SshConnection> conn;
};

}  // namespace

// A command that ends by a signal has no exit status, so status is then empty and signal holds the
// name without "SIG".
struct ExecCase {
  std::string command, out, err;
  std::optional<int> status;
  std::string signal;
};

// The explicit length 3 keeps the NUL byte, where a plain literal would stop after "a". In the
// last case the shell kills itself, so "after" must not appear.
const ExecCase kExecCases[] = {
    {"printf out; printf err >&2", "out", "err", 0, ""},
    {"printf 'a\\0b'; exit 3", std::string("a\0b", 3), "", 3, ""},
    {"echo before; kill -KILL $$; echo after", "before\n", "", std::nullopt, "KILL"},
};

void expectExecCases(kv::SshConnection& conn) {
  for (auto& c : kExecCases) {
    auto r = runExec(conn, c.command);
    ASSERT_EQ(r.failure, "") << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.exit.status, c.status) << c.command;
    EXPECT_EQ(r.exit.signal, c.signal) << c.command;
  }
}

TEST_F(SshEngine, ExecReportsOutputExitStatusAndExitSignal) { expectExecCases(*conn); }

// A quick command's whole run (the answer to the exec request, its output, its exit and the
// channel's close) read in one piece, as a loaded machine often reads it: the request counts as
// answered and the exit is kept.
TEST(SshEngineOneRead, ACommandWhoseAnswerComesWithItsCloseStillRan) {
  SshdFixture& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  BatchingRelay relay(f.host, f.port, 150ms);
  ASSERT_TRUE(relay.ok()) << relay.error();
  // The login uses the relay's port, so the handshake and the commands all pass through the relay.
  RelayedPeer peer(f, relay.port());
  FixtureLogin l(peer);
  auto conn = login(l);
  ASSERT_TRUE(conn);
  expectExecCases(*conn);
}

TEST_F(SshEngine, SignalEndsARemoteCommand) {
  auto deadline = kv::deadlineIn(10s);
  auto ch = conn->openChannel(deadline);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  ASSERT_FALSE((*ch)->exec("echo started; exec sleep 30", deadline));
  char buf[64];
  // Waiting for the output first makes sure the command runs before it is signalled. The exec then
  // makes the sleep the process that receives the signal.
  auto n = (*ch)->read(Stream::Stdout, buf, sizeof buf, deadline);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "started\n");
  ASSERT_FALSE((*ch)->sendSignal("TERM", deadline));
  // The sleep would last 30 s and the deadline is 10 s, so a signal that has no effect fails here.
  auto exit = (*ch)->waitClosed(deadline);
  ASSERT_TRUE(exit.ok()) << exit.error().text();
  EXPECT_EQ(exit->signal, "TERM");
}

TEST_F(SshEngine, StdinRoundTripsEveryByteThroughTheWindows) {
  // More than the windows of both directions and our read buffer together, every byte value.
  std::string data(6 << 20, '\0');
  uint32_t x = 12345;
  // A fixed seed makes each run send the same bytes. The shift takes higher bits because the
  // lowest byte of such a generator repeats after 256 steps.
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  auto deadline = kv::deadlineIn(30s);
  auto ch = conn->openChannel(deadline);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  ASSERT_FALSE((*ch)->exec("cat", deadline));
  // Writing needs its own thread: cat echoes while it reads, so sending all 6 MiB before reading
  // anything would fill both directions and stall until the deadline.
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    for (size_t at = 0; at < data.size(); at += 65536) {
      if (auto err = (*ch)->write(std::string_view(data).substr(at, 65536), deadline)) return err->text();
    }
    // Without the end of input cat would keep waiting, and the drain below would not see the end
    // of its output.
    auto err = (*ch)->sendEof(deadline);
    return err ? err->text() : "";
  });
  auto echoed = drain(**ch, Stream::Stdout, deadline);
  EXPECT_EQ(writer.get(), "");
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_TRUE(*echoed == data) << "echoed " << echoed->size() << " bytes of " << data.size();
  auto exit = (*ch)->waitClosed(deadline);
  ASSERT_TRUE(exit.ok()) << exit.error().text();
  EXPECT_EQ(exit->status, 0);
}

TEST_F(SshEngine, ShellStreamsWhileManyThreadsRunExecChannelsOnTheSameConnection) {
  auto deadline = kv::deadlineIn(60s);
  auto terminal = std::make_shared<Collector>();
  // With a sink given, the shell's output is pushed to the collector as it arrives, so this test
  // does not call read on the channel.
  auto shell = conn->openChannel(deadline, terminal);
  ASSERT_TRUE(shell.ok()) << shell.error().text();
  ASSERT_FALSE((*shell)->requestPty("xterm-256color", 100, 30, deadline));
  ASSERT_FALSE((*shell)->requestShell(deadline));
  const int lines = 30000;
  // The terminal echoes the typed line, which contains "END-$((6*7))" but not "END-42". Finding
  // "END-42" therefore means that the shell has really run the loop to its end.
  ASSERT_FALSE((*shell)->write("for i in $(seq 1 " + std::to_string(lines) + "); do echo L$i; done; echo END-$((6*7))\n",
                               deadline));

  const int threads = 16, rounds = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference, which
    // is fine since the threads are joined before those variables go.
    pool.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        // Threads 0, 4, 8 and 12 print 150,000 lines, 938,895 bytes each. The others differ in
        // length, such as 3,487 lines for thread 5 in round 2, so mixed-up channels would show.
        int n = t % 4 == 0 ? 150000 : 3000 + 97 * t + round;  // some outputs beyond every window
        std::string tag = "t" + std::to_string(t) + "r" + std::to_string(round);
        auto r = runExec(*conn, "seq 1 " + std::to_string(n) + "; echo " + tag + " >&2; exit " + std::to_string(t % 5));
        std::string problem;
        if (!r.failure.empty()) problem = r.failure;
        else if (r.out != seqOutput(n)) problem = "stdout differs, " + std::to_string(r.out.size()) + " bytes";
        else if (r.err != tag + "\n") problem = "stderr " + r.err;
        else if (r.exit.status != t % 5) problem = "exit status differs";
        if (!problem.empty()) {
          std::lock_guard<std::mutex> lk(mu);
          failures.push_back(tag + ": " + problem);
        }
      }
    });
  }
  // After the joins no thread touches the failures any more, so they are read without the lock.
  for (auto& th : pool) th.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();

  ASSERT_TRUE(terminal->waitFor("END-42", 30s)) << terminal->text().substr(0, 2000);
  std::string expected;
  // The terminal turns each newline of the output into "\r\n". The block is searched for as a
  // whole, so a prompt or the echoed command may precede it, but nothing may interrupt it.
  for (int i = 1; i <= lines; ++i) expected += "L" + std::to_string(i) + "\r\n";
  expected += "END-42";
  EXPECT_NE(terminal->text().find(expected), std::string::npos) << "the terminal output lost or reordered bytes";
  // The call takes columns before rows, while stty prints rows first, hence "40 120" below.
  EXPECT_FALSE((*shell)->windowChange(120, 40, deadline));
  ASSERT_FALSE((*shell)->write("stty size; exit\n", deadline));
  EXPECT_TRUE(terminal->waitFor("40 120", 10s));
  auto exit = (*shell)->waitClosed(deadline);
  ASSERT_TRUE(exit.ok()) << exit.error().text();
  EXPECT_EQ(exit->status, 0);
}

TEST_F(SshEngine, WriteToAPeerThatStopsReadingTimesOut) {
  auto ch = sleeper();
  ASSERT_TRUE(ch);
  auto start = std::chrono::steady_clock::now();
  // The sleep reads nothing, so 16 MiB cannot all be accepted and the write has to wait until its
  // deadline.
  auto err = ch->write(std::string(16 << 20, 'x'), kv::deadlineIn(2s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->hasCode(kv::kTimeoutCode)) << err->text();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);  // well short of the 60 s the command would take to end on its own
  // The next write has its own deadline, and the connection still serves other channels.
  start = std::chrono::steady_clock::now();
  err = ch->write(std::string(16 << 20, 'y'), kv::deadlineIn(1s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->hasCode(kv::kTimeoutCode)) << err->text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_FALSE(ch->close(kv::deadlineIn(5s)));
  // A stalled channel must not hold up the others, so a fresh command on the same connection still
  // completes.
  auto r = runExec(*conn, "echo ok");
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(SshEngine, AServerThatStopsReadingItsSocketStallsWritersButNotTheConnection) {
  // The command's parent is the server process of this connection; stopped, it reads nothing more.
  auto pid = runExec(*conn, "echo $PPID");
  ASSERT_EQ(pid.failure, "");
  std::vector<std::shared_ptr<kv::SshChannel>> chans;
  // The channels are opened while the server still runs, since opening one needs its answer.
  for (int i = 0; i < 8; ++i) chans.push_back(sleeper());
  // The server is on this machine, so its process id is valid here; stoi stops at the newline
  // after the digits. SIGSTOP cannot be caught or ignored.
  ASSERT_EQ(kill(std::stoi(pid.out), SIGSTOP), 0);
  // More than the socket buffers hold, so that libssh itself has bytes it cannot send.
  std::vector<std::future<kv::Err>> writers;
  for (auto& ch : chans) {
    // Each task holds its own shared pointer to the channel. Together the eight writes bring 32
    // MiB.
    writers.push_back(std::async(std::launch::async, [ch] { return ch->write(std::string(4 << 20, 'x'), kv::deadlineIn(3s)); }));
  }
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto err = w.get();
    EXPECT_TRUE(err && err->hasCode(kv::kTimeoutCode)) << (err ? err->text() : "write finished");
  }
  auto start = std::chrono::steady_clock::now();
  // The stopped server cannot answer, so the close has to finish without waiting for a reply.
  conn->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the I/O thread was blocked";
  // Lets the stopped process run again, so that it can notice the closed connection and end.
  kill(std::stoi(pid.out), SIGCONT);
}

TEST_F(SshEngine, ClosingTheConnectionWakesBlockedReadersAndWriters) {
  auto reading = sleeper();
  auto writing = sleeper();
  ASSERT_TRUE(reading && writing);
  // Far beyond the 6 s allowed below, so the threads can only have been woken by the close and not
  // by their own deadlines.
  auto far = kv::deadlineIn(30s);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    auto n = reading->read(Stream::Stdout, buf, sizeof buf, far);
    return n.ok() ? std::string("read returned") : n.error().text();
  });
  auto writer = std::async(std::launch::async, [&] {
    auto err = writing->write(std::string(16 << 20, 'x'), far);
    return err ? err->text() : std::string("write returned");
  });
  // Waits on the same channel as the reader, so one channel has two blocked callers that must both
  // wake.
  auto waiter = std::async(std::launch::async, [&] {
    auto r = reading->waitClosed(far);
    return r.ok() ? std::string("wait returned") : r.error().text();
  });
  // Gives the three threads time to block before the connection closes.
  std::this_thread::sleep_for(500ms);
  auto start = std::chrono::steady_clock::now();
  conn->close();
  // Futures cannot be copied, so the loop goes over pointers to them.
  for (auto* fut : {&reader, &writer, &waiter}) {
    ASSERT_EQ(fut->wait_for(6s), std::future_status::ready);
    EXPECT_EQ(fut->get(), "SSH connection closed");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(conn->alive());
  auto again = conn->openChannel(kv::deadlineIn(1s));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "SSH connection closed");
  // exec returns an optional error, so true here means that the old channel refuses the request.
  EXPECT_TRUE(reading->exec("true", kv::deadlineIn(1s)));
}

TEST_F(SshEngine, APeerThatDropsTheConnectionWakesWaitersWithTheLoss) {
  auto waiting = sleeper();
  ASSERT_TRUE(waiting);
  auto far = kv::deadlineIn(30s);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    auto n = waiting->read(Stream::Stdout, buf, sizeof buf, far);
    return n.ok() ? std::string("read returned") : n.error().text();
  });
  // The command's parent is the server process of this connection.
  runExec(*conn, "kill -KILL $PPID", 10s);
  // The result of the command above is ignored, because it kills the connection it runs on.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  // rfind with position 0 tests for a prefix only; the reason after it may vary.
  EXPECT_EQ(reader.get().rfind("SSH connection lost: ", 0), 0u);
  EXPECT_FALSE(conn->alive());
  EXPECT_EQ(conn->endError().rfind("SSH connection lost: ", 0), 0u) << conn->endError();
}

TEST(SshEngineLimits, ChannelsBeyondTheServersLimitFailAndFreedOnesComeBack) {
  SshdFixture f("MaxSessions 2");
  ASSERT_TRUE(f.ok()) << f.error();
  FixtureLogin l(f);
  auto conn = login(l);
  ASSERT_TRUE(conn);
  auto a = conn->openChannel(kv::deadlineIn(10s));
  auto b = conn->openChannel(kv::deadlineIn(10s));
  ASSERT_TRUE(a.ok() && b.ok());
  auto start = std::chrono::steady_clock::now();
  // Two open channels fill the server's limit even though neither runs a command. The third must
  // be refused by an answer, not by a timeout.
  auto c = conn->openChannel(kv::deadlineIn(10s));
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().hasCode(kv::kTimeoutCode)) << c.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  a.value().reset();  // dropping the handle closes the channel and frees its place on the server
  std::string outcome;
  // The server frees the place some time after the handle is dropped, so the command is retried,
  // with pauses of up to 3 s in total. Channel b stays open, so exactly one place can come free.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto r = runExec(*conn, "echo back");
    // Keeps the last failure, so the final comparison shows why no attempt worked.
    outcome = r.failure.empty() ? r.out : r.failure;
    if (r.failure.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(outcome, "back\n");
}

