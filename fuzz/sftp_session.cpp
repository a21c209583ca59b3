/*
 * Runs a fixed script of SFTP calls over whatever stream it is given, a real server or canned
 * bytes. A failed start ends the session; after that each call goes ahead whatever the earlier
 * ones returned. Later steps use names that earlier ones create, so against a real server the
 * order matters.
 */
#include "sftp_session.hpp"

#include "src/sftp_client.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kvfuzz {

void runSftpSession(std::shared_ptr<kv::ByteStream> stream) {
  using namespace std::chrono_literals;
  // Made once and passed to every call, so the ten seconds cover the whole conversation.
  const kv::Deadline d = kv::deadlineIn(10s);
  auto started = kv::SftpClient::start(std::move(stream), d);
  if (!started) return;
  kv::SftpClient& c = **started;
  // Every call may fail: the results are dropped; what counts is that the replies are read safely.
  (void)c.realpath(".", d);
  (void)c.stat(kSessionFile, d);
  (void)c.lstat(kSessionLink, d);
  (void)c.stat("missing", d);
  (void)c.readlink(kSessionLink, d);
  (void)c.listDir(".", d);
  if (auto h = c.open(kSessionFile, kv::kSftpRead, {}, d)) {
    kv::ScopedHandle scoped(c, *h);
    (void)c.fstat(*h, d);
    (void)c.read(*h, 0, 64, d);
    std::vector<char> buf(64 * 1024);
    (void)c.readAt(*h, 0, buf.data(), buf.size(), d);
    (void)scoped.close(d);
  }
  // new.txt becomes renamed.txt, gains the hard link hard.txt, which becomes moved.txt, and both
  // names are then removed.
  if (auto h = c.open("new.txt", kv::kSftpWrite | kv::kSftpCreate | kv::kSftpTruncate,
                      kv::SftpAttrs::withPermissions(0600), d)) {
    kv::ScopedHandle scoped(c, *h);
    (void)c.write(*h, 0, std::string(40000, 'x'), d);
    (void)c.fsetstat(*h, kv::SftpAttrs::withTimes(1700000000, 1700000000), d);
    (void)scoped.close(d);
  }
  (void)c.posixRename("new.txt", "renamed.txt", d);
  (void)c.hardlink("renamed.txt", "hard.txt", d);
  (void)c.rename("hard.txt", "moved.txt", d);
  (void)c.remove("moved.txt", d);
  (void)c.remove("renamed.txt", d);
  (void)c.mkdir("dir", kv::SftpAttrs::withPermissions(0700), d);
  (void)c.rmdir("dir", d);
  (void)c.statvfs(".", d);
  c.close();
}

}  // namespace kvfuzz
