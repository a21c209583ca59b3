// The byte stream an SFTP client speaks over, and that stream on an SSH channel.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_engine.hpp"

#include <memory>
#include <string_view>

namespace kv {

// A two-way byte stream. One thread may read while another writes; `close` may come from any
// thread. A packet filter between a channel and an SFTP client is a ByteStream over another one.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, 0 at the end of the stream, an error with code kTimeoutCode at the deadline
  // (nothing taken from the stream then), or the error that ended the stream.
  virtual Result<size_t> read(char* buf, size_t n, Deadline deadline) = 0;
  // All of `data`, or an error; after an error part of it may have been sent.
  virtual Err write(std::string_view data, Deadline deadline) = 0;
  // Ends the stream: blocked and later reads and writes fail. Closing twice is harmless.
  virtual void close() = 0;
};

// Standard input and output of a channel (the SFTP stream once the "sftp" subsystem runs). The
// channel's error stream is dropped by every read, and at least every 100 ms while a read waits,
// so that it can never fill up and hold the remote side back.
class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<SshChannel> channel);
  // Closes the channel.
  ~ChannelStream() override;
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  Result<size_t> read(char* buf, size_t n, Deadline deadline) override;
  Err write(std::string_view data, Deadline deadline) override;
  void close() override;

 private:
  void dropErrorOutput();
  std::shared_ptr<SshChannel> channel_;
};

}  // namespace kv
