#include "src/sftp_stream.hpp"

#include <chrono>

namespace kv {

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);
// The drain waits in slices this long; it ends as soon as the channel does.
constexpr auto kDrainSlice = std::chrono::minutes(10);

void drainErrors(SshChannel* channel) {
  char buf[4096];
  for (;;) {
    auto n = channel->read(Stream::Stderr, buf, sizeof buf, deadlineIn(kDrainSlice));
    if (n && *n > 0) continue;
    if (!n && n.error().hasCode(kTimeoutCode)) continue;
    return;
  }
}

}  // namespace

ChannelStream::ChannelStream(std::shared_ptr<SshChannel> channel)
    : channel_(std::move(channel)), drain_(drainErrors, channel_.get()) {}

ChannelStream::~ChannelStream() {
  close();
  drain_.join();
}

Result<size_t> ChannelStream::read(char* buf, size_t n, Deadline deadline) {
  return channel_->read(Stream::Stdout, buf, n, deadline);
}

Err ChannelStream::write(std::string_view data, Deadline deadline) { return channel_->write(data, deadline); }

void ChannelStream::close() { channel_->close(deadlineIn(kCloseTimeout)); }

}  // namespace kv
