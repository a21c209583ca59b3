// SFTP peers for tests on this machine: a byte stream over pipes or a socket, and OpenSSH's
// sftp-server run as a child process on such pipes.
#pragma once

#include "platform/fd.hpp"
#include "src/sftp_stream.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

// `n` bytes of file content that are the same for the same seed.
std::string randomBytes(size_t n, uint32_t seed);

inline constexpr const char* kSftpServerPath = "/usr/lib/openssh/sftp-server";

// A ByteStream over a readable and a writable descriptor (the same one for a socket). The
// descriptors are made non-blocking; `close` wakes blocked calls through an eventfd.
class FdStream final : public kv::ByteStream {
 public:
  FdStream(kv::UniqueFd in, kv::UniqueFd out);
  explicit FdStream(kv::UniqueFd socket);
  kv::Result<size_t> read(char* buf, size_t n, kv::Deadline deadline) override;
  kv::Err write(std::string_view data, kv::Deadline deadline) override;
  void close() override;

 private:
  // Waits for `events` on `fd`: nothing when ready, else the time-out or the close.
  kv::Err wait(int fd, short events, kv::Deadline deadline);
  kv::UniqueFd in_, out_, wake_;
};

// sftp-server on pipes, started in `startDir` (relative paths resolve there).
class LocalSftpServer {
 public:
  static bool available();
  explicit LocalSftpServer(const std::string& startDir, const std::vector<std::string>& extraArgs = {});
  // Ends the server (TERM, then KILL) and waits for it.
  ~LocalSftpServer();
  LocalSftpServer(const LocalSftpServer&) = delete;
  LocalSftpServer& operator=(const LocalSftpServer&) = delete;

  bool ok() const { return pid_ > 0; }
  std::shared_ptr<kv::ByteStream> stream() const { return stream_; }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<FdStream> stream_;
};

}  // namespace kvtest
