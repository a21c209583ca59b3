// The short-lived SFTP access (Server::withSFTP) and the SFTP steps that the file actions share.
#include "src/sftp_access.hpp"

#include "base/json.hpp"
#include "src/remote_paths.hpp"
#include "src/server.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

namespace kv {
namespace {

constexpr auto kSftpNegotiation = std::chrono::seconds(12);
constexpr auto kSftpOperation = std::chrono::seconds(20);

// What an operation task hands back; the caller may have stopped waiting.
struct OperationOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> result;
};

}  // namespace

Result<std::string> readRemote(SftpClient& c, const std::string& path, size_t limit, Deadline d) {
  auto h = c.open(path, kSftpRead, SftpAttrs{}, d);
  if (!h) return h.error();
  ScopedHandle handle(c, *h);
  std::string content;
  auto got = c.readStream(*h, 0, limit + 1, [&](std::string_view piece) -> Err {
    content.append(piece);
    return std::nullopt;
  }, d);
  if (!got) return got.error();
  if (content.size() > limit) return RPCError{"FILE_TOO_LARGE", "The text editor supports files up to 1 MiB", {}};
  return content;
}

Result<Json> Server::withSFTP(const SessionPtr& s, const SftpOperation& operation) {
  if (s->snapshot().Status != "open") return RPCError{"SESSION_CLOSED", "The SSH session is closed", {}};
  OneShot never;
  auto channel = s->newChannel(never);
  if (!channel) return channel.error();
  auto stream = std::make_shared<ChannelStream>(*channel);

  const Deadline negotiation = deadlineIn(kSftpNegotiation);
  Err refused = (*channel)->requestSubsystem("sftp", negotiation);
  std::shared_ptr<SftpClient> client;
  if (!refused) {
    auto started = SftpClient::start(stream, negotiation);
    if (started) client = *started;
    else refused = started.error();
  }
  if (refused) {
    stream->close();
    if (refused->hasCode(kTimeoutCode) || std::chrono::steady_clock::now() >= negotiation)
      return RPCError{"TIMEOUT", "SFTP negotiation timed out", {}};
    return RPCError{"SFTP_UNAVAILABLE", "This SSH server does not provide SFTP: " + refused->text(), {}};
  }

  const Deadline end = deadlineIn(kSftpOperation);
  auto outcome = std::make_shared<OperationOutcome>();
  startTask([client, operation, end, outcome] {
    Result<Json> r = operation(*client, end);
    std::lock_guard<std::mutex> lk(outcome->mu);
    outcome->result = std::move(r);
    outcome->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(outcome->mu);
  bool done = outcome->cv.wait_until(lk, end + std::chrono::milliseconds(500), [&] { return outcome->result.has_value(); });
  const RPCError timedOut{"TIMEOUT", "The SFTP operation timed out", {}};
  Result<Json> r = done ? std::move(*outcome->result) : Result<Json>(timedOut);
  lk.unlock();
  // An SFTP call that ran into the operation's deadline means the operation timed out.
  if (!r.ok() && r.error().hasCode(kTimeoutCode) && std::chrono::steady_clock::now() >= end) r = timedOut;
  client->close();
  stream->close();
  return r;
}

Err atomicRemote(SftpClient& c, const std::string& path, std::string_view content, uint32_t mode, Deadline d) {
  const std::string tmp = joinRemote(remoteDir(path), ".kestrelvane-" + newID(""));
  auto h = c.open(tmp, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttrs{}, d);
  if (!h) return h.error();
  Err failure;
  if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(mode & 0777), d)) failure = err->error;
  if (auto err = c.write(*h, 0, content, d); err && !failure) failure = err->error;
  if (auto err = c.close(*h, d); err && !failure) failure = err->error;
  if (!failure) {
    auto moved = c.hasExtension("posix-rename@openssh.com") ? c.posixRename(tmp, path, d) : c.rename(tmp, path, d);
    if (moved) failure = moved->error;
  }
  c.remove(tmp, d);  // gone already after a successful move; its error does not matter
  return failure;
}

}  // namespace kv
