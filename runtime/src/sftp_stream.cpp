#include "src/sftp_stream.hpp"

#include <algorithm>
#include <chrono>

namespace kv {

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);
// A read waits in slices this long and drops the error stream between them.
constexpr auto kErrorDrainSlice = std::chrono::milliseconds(100);

}  // namespace

ChannelStream::ChannelStream(std::shared_ptr<SshChannel> channel) : channel_(std::move(channel)) {}

ChannelStream::~ChannelStream() { close(); }

void ChannelStream::dropErrorOutput() {
  char buf[4096];
  for (;;) {
    auto n = channel_->read(Stream::Stderr, buf, sizeof buf, Deadline{});  // takes what is there, never waits
    if (!n || *n == 0) return;
  }
}

Result<size_t> ChannelStream::read(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    dropErrorOutput();
    const Deadline slice = std::min(deadline, deadlineIn(kErrorDrainSlice));
    auto r = channel_->read(Stream::Stdout, buf, n, slice);
    if (r || !r.error().hasCode(kTimeoutCode) || slice == deadline) return r;
  }
}

Err ChannelStream::write(std::string_view data, Deadline deadline) { return channel_->write(data, deadline); }

void ChannelStream::close() { channel_->close(deadlineIn(kCloseTimeout)); }

}  // namespace kv
