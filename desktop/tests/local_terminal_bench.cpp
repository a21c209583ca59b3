// kv_local_terminal_bench COMMAND [SAMPLES]: types COMMAND (which must end the shell) into a local
// terminal and takes all its output through a subscription that acknowledges every frame at once,
// then, in a fresh terminal, writes one byte at a time and times the frame that carries its echo.
// Prints one JSON line: {"bytes":…,"seconds":…,"bytesPerSecond":…,"echoMedianMicros":…}.
#include "desktop/src/local_terminal_commands.hpp"
#include "desktop/tests/support/fake_shell.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

using namespace kv::desktop;
using Clock = std::chrono::steady_clock;

namespace {

struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<kv::Json> queue;

  void push(const kv::Json& line) {
    if (!line.contains("channel")) return;
    std::lock_guard lock(mu);
    queue.push_back(line["message"]);
    cv.notify_all();
  }
  kv::Json pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queue.empty(); });
    kv::Json f = std::move(queue.front());
    queue.pop_front();
    return f;
  }
};

int fail(const std::string& what) {
  std::fprintf(stderr, "kv_local_terminal_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: kv_local_terminal_bench COMMAND [SAMPLES]");
  const std::string command = std::string(argv[1]) + "\n";
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  Frames frames;
  FakeShell shell([&](const kv::Json& line) { frames.push(line); });
  LocalTerminals reg;

  // Throughput: everything the command prints, frame by frame.
  auto info = open_local_terminal(reg, 200, 50);
  if (!info) return fail(info.error().text());
  const std::string id = (*info)["id"];
  auto sub = subscribe_local_terminal(reg, id, 0, PageChannel{&shell, kMainWindow, "bench"}, kMainWindow);
  if (!sub) return fail(sub.error().text());
  const std::string subId = (*sub)["subscriptionId"];
  const auto start = Clock::now();
  if (auto w = write_local_terminal(reg, id, command, kMainWindow); !w) return fail(w.error().text());
  uint64_t bytes = 0;
  for (;;) {
    kv::Json f = frames.pop();
    bytes = f["cursor"];
    ack_local_terminal(reg, id, subId, f["sequence"], kMainWindow);
    if (f["eof"]) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close_local_terminal(reg, id);

  // Echo latency: one byte written, the frame that carries it back.
  auto echo = open_local_terminal(reg, 80, 24);
  if (!echo) return fail(echo.error().text());
  const std::string echoId = (*echo)["id"];
  auto echoSub = subscribe_local_terminal(reg, echoId, 0, PageChannel{&shell, kMainWindow, "echo"}, kMainWindow);
  if (!echoSub) return fail(echoSub.error().text());
  const std::string echoSubId = (*echoSub)["subscriptionId"];
  auto settle = [&](Clock::duration quiet) {  // acknowledges frames until none comes for `quiet`
    for (;;) {
      std::unique_lock lock(frames.mu);
      if (!frames.cv.wait_for(lock, quiet, [&] { return !frames.queue.empty(); })) return;
      kv::Json f = std::move(frames.queue.front());
      frames.queue.pop_front();
      lock.unlock();
      ack_local_terminal(reg, echoId, echoSubId, f["sequence"], kMainWindow);
    }
  };
  settle(std::chrono::milliseconds(300));  // the prompt
  std::vector<double> micros;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    if (auto w = write_local_terminal(reg, echoId, "a", kMainWindow); !w) return fail(w.error().text());
    for (;;) {
      kv::Json f = frames.pop();
      ack_local_terminal(reg, echoId, echoSubId, f["sequence"], kMainWindow);
      if (kv::base64Decode(f["data"].get<std::string>()).value_or("").find('a') != std::string::npos) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close_local_terminal(reg, echoId);
  std::sort(micros.begin(), micros.end());
  const double median = micros.empty() ? 0 : micros[micros.size() / 2];
  std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"bytesPerSecond\":%.0f,\"echoMedianMicros\":%.1f}\n",
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / seconds, median);
  return 0;
}
