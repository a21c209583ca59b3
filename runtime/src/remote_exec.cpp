#include "src/remote_exec.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "src/session.hpp"

namespace kv {
namespace {

constexpr auto kChannelCloseWait = std::chrono::seconds(2);

// Both output streams of a collector command, filled on the connection's I/O thread.
class CollectorSink : public ChannelSink {
 public:
  void onOutput(Stream stream, std::string_view bytes) override {
    (stream == Stream::Stdout ? out : err).Write(bytes);
  }
  boundedBuffer out, err;
};

// Closes the channel on every way out of readonlyExec.
struct ChannelCloser {
  std::shared_ptr<SshChannel> ch;
  ~ChannelCloser() { ch->close(deadlineIn(kChannelCloseWait)); }
};

}  // namespace

size_t boundedBuffer::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu);
  if (data.size() < kCollectorStreamBytes) data.append(bytes.substr(0, kCollectorStreamBytes - data.size()));
  return bytes.size();
}

std::string boundedBuffer::String() const {
  std::lock_guard<std::mutex> lk(mu);
  return validUTF8Runs(data);
}

Result<std::string> readonlyExec(Session& s, const std::string& command) {
  return readonlyExec(s, command, kCollectorTimeout);
}

Result<std::string> readonlyExec(Session& s, const std::string& command, std::chrono::milliseconds limit) {
  if (s.snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
  OneShot never;
  auto sink = std::make_shared<CollectorSink>();
  auto ch = s.newChannel(never, sink);
  if (!ch) return ch.error();
  ChannelCloser closer{*ch};

  // The engine's calls carry the deadline, so the command, and waiting for it, end at the limit.
  const Deadline deadline = deadlineIn(limit);
  Err failure = (*ch)->exec(command, deadline);
  if (!failure) {
    auto exit = (*ch)->waitClosed(deadline);
    if (!exit) failure = exit.error();
    else if (!exit->status || *exit->status != 0) failure = Error::plain("remote command failed");
  }
  if (!failure) return sink->out.String();
  if (failure->hasCode(kTimeoutCode) || std::chrono::steady_clock::now() >= deadline)
    return RPCError{code::TIMEOUT, "Remote read-only collector timed out", std::nullopt};
  return Error::plain("Remote collector unavailable: " + trimSpace(sink->err.String()));
}

}  // namespace kv
