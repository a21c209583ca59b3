// The short-lived SFTP access (withSFTP) and the SFTP steps that the file actions share.
#include "src/sftp_access.hpp"

#include "base/json.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_client.hpp"
#include "src/tcp_dial.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace kv {
namespace {

constexpr auto kSftpNegotiation = std::chrono::seconds(12);
constexpr auto kSftpOperation = std::chrono::seconds(20);
// The operation's own requests may run this much past the limit, so that the limit, not one of
// them, ends an operation that takes too long.
constexpr auto kRequestGrace = std::chrono::seconds(5);
// Removing left-over temporaries: all the removals of one access together.
constexpr auto kLeftoverRemoval = std::chrono::seconds(5);
// Left-over temporaries kept for later accesses; past this the oldest are forgotten.
constexpr size_t kMaxLeftovers = 1024;

// What an operation task hands back; the caller may have stopped waiting.
struct OperationOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> result;
};

// Temporaries that could not be removed when their operation ended, by login, oldest first.
class Leftovers {
 public:
  static Leftovers& instance() {
    static Leftovers l;
    return l;
  }
  void keep(const std::string& login, const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : paths) entries_.emplace_back(login, p);
    while (entries_.size() > kMaxLeftovers) entries_.pop_front();
  }
  std::vector<std::string> take(const std::string& login) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> paths;
    auto mine = [&](const auto& e) { return e.first == login; };
    for (auto& e : entries_)
      if (mine(e)) paths.push_back(e.second);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), mine), entries_.end());
    return paths;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> entries_;
};

// An upload chunk goes out as eight pipelined WRITEs of 32 KiB, not as two as large as the server
// takes: sftp-server handles a request only once all of it has come through its input pipe, so
// small WRITEs are stored and answered while the next ones are still on their way, and a chunk's
// last answer comes about three times sooner from OpenSSH's server.
constexpr SftpOptions kAccessOptions{32768, 64, 32768, 64};

// A fresh channel of the session with the "sftp" subsystem started and a client on it.
struct SftpAccess {
  std::shared_ptr<ChannelStream> stream;
  std::shared_ptr<SftpClient> client;
};

// The channel's own errors pass unchanged; a start that fails within the deadline is a server
// without SFTP, with the reason.
Result<SftpAccess> negotiate(Session& s, Deadline d) {
  OneShot never;
  for (int tried = 1;; ++tried) {
    auto channel = s.newChannel(never);
    if (!channel && channel.error().cause() != Error::Cause::ClosedUnanswered) return channel.error();
    if (!channel) {
      if (auto last = sftpTryAgain(s, tried, d)) return *last;
      continue;
    }
    auto stream = std::make_shared<ChannelStream>(*channel);
    Err err = (*channel)->requestSubsystem("sftp", d);
    if (!err) {
      auto client = SftpClient::start(stream, d, kAccessOptions);
      if (client) return SftpAccess{stream, *client};
      err = client.error();
    }
    stream->close();
    if (err->hasCode(kTimeoutCode) || std::chrono::steady_clock::now() >= d)
      return RPCError::timeout("SFTP negotiation timed out");
    if (err->cause() != Error::Cause::ClosedUnanswered)
      return RPCError{code::SFTP_UNAVAILABLE, "This SSH server does not provide SFTP: " + err->text(), {}};
    if (auto last = sftpTryAgain(s, tried, d)) return *last;
  }
}

// Removes each path; returns those whose removal the server did not answer. An answer of any
// kind settles a path: removed, already gone, or refused for good.
std::vector<std::string> removeAll(SftpClient& c, const std::vector<std::string>& paths, Deadline d) {
  std::vector<std::string> unanswered;
  for (auto& p : paths) {
    auto err = c.remove(p, d);
    if (err && err->status == kSftpOk) unanswered.push_back(p);
  }
  return unanswered;
}

std::vector<std::string> removeThroughFreshChannel(Session& s, const std::vector<std::string>& paths) {
  if (s.snapshot().status != SessionStatus::Open) return paths;
  auto access = negotiate(s, deadlineIn(kSftpNegotiation));
  if (!access) return paths;
  auto rest = removeAll(*access->client, paths, deadlineIn(kLeftoverRemoval));
  access->client->close();
  return rest;
}

}  // namespace

std::string sftpLogin(const Session& s) { return s.conn.user + "@" + dialAddress(s.conn.host, static_cast<int>(s.conn.port)); }

void RemoteTemporaries::add(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  paths_.push_back(path);
}

void RemoteTemporaries::done(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

std::vector<std::string> RemoteTemporaries::remaining() const {
  std::lock_guard<std::mutex> lk(mu_);
  return paths_;
}

Err sftpTryAgain(Session& s, int tried, Deadline d) {
  if (tried >= kSftpChannelTries) return Error::plain(std::string(kSftpChannelClosed));
  if (auto err = s.client->settleCloses(d)) return *err;
  return std::nullopt;
}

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
  if (content.size() > limit) return RPCError{code::FILE_TOO_LARGE, "The text editor supports files up to 1 MiB", {}};
  return content;
}

Deadline sinceLastReplyRequest() { return deadlineIn(kSftpOperation + kRequestGrace); }

Result<Json> withSFTP(const TaskStarter& startTask, const SessionPtr& s, const SftpOperation& operation,
                      SftpLimit limit) {
  if (s->snapshot().status != SessionStatus::Open) return RPCError::sessionClosed();
  auto started = negotiate(*s, deadlineIn(kSftpNegotiation));
  if (!started) return started.error();
  std::shared_ptr<ChannelStream> stream = started->stream;
  std::shared_ptr<SftpClient> client = started->client;
  const std::string login = sftpLogin(*s);
  if (auto earlier = Leftovers::instance().take(login); !earlier.empty())
    Leftovers::instance().keep(login, removeAll(*client, earlier, deadlineIn(kLeftoverRemoval)));

  const Deadline begun = std::chrono::steady_clock::now();
  const Deadline end = begun + kSftpOperation;
  // The limit as it stands now: fixed, or 20 s after the server's last reply.
  auto limitNow = [&] {
    return limit == SftpLimit::SinceLastReply ? std::max(client->lastReceived(), begun) + kSftpOperation : end;
  };
  auto outcome = std::make_shared<OperationOutcome>();
  auto temporaries = std::make_shared<RemoteTemporaries>();
  startTask([client, operation, requests = end + kRequestGrace, temporaries, outcome] {
    Result<Json> r = operation(*client, requests, *temporaries);
    std::lock_guard<std::mutex> lk(outcome->mu);
    outcome->result = std::move(r);
    outcome->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(outcome->mu);
  bool done = false;
  for (Deadline until = end; !done; until = limitNow()) {
    done = outcome->cv.wait_until(lk, until, [&] { return outcome->result.has_value(); });
    if (!done && std::chrono::steady_clock::now() >= limitNow()) break;
  }
  const RPCError timedOut{"TIMEOUT", "The SFTP operation timed out", {}};
  Result<Json> r = done ? std::move(*outcome->result) : Result<Json>(timedOut);
  lk.unlock();
  // An SFTP call that ran into the operation's deadline means the operation timed out.
  if (!r.ok() && r.error().hasCode(kTimeoutCode) && std::chrono::steady_clock::now() >= limitNow()) r = timedOut;
  // Closing fails the cut operation's requests, so nothing it noted can be created after this.
  client->close();
  stream->close();
  if (auto left = temporaries->remaining(); !left.empty()) {
    startTask([s, login, left] { Leftovers::instance().keep(login, removeThroughFreshChannel(*s, left)); });
  }
  return r;
}

Err atomicRemote(SftpClient& c, const std::string& path, std::string_view content, uint32_t mode, Deadline d,
                 RemoteTemporaries& temporaries) {
  const std::string tmp = joinRemote(remoteDir(path), ".kestrelvane-" + newID(""));
  // Noted before the request: a server that never answers it may still create the file.
  temporaries.add(tmp);
  auto h = c.open(tmp, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttrs{}, d);
  if (!h) {
    if (h.status() != kSftpOk) temporaries.done(tmp);  // refused: nothing was created
    return h.error();
  }
  Err failure;
  if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(mode & 0777), d)) failure = err->error;
  if (auto err = c.write(*h, 0, content, d); err && !failure) failure = err->error;
  if (auto err = c.close(*h, d); err && !failure) failure = err->error;
  if (!failure) {
    auto moved = c.hasExtension("posix-rename@openssh.com") ? c.posixRename(tmp, path, d) : c.rename(tmp, path, d);
    if (moved) failure = moved->error;
  }
  // Gone already after a successful move; an answer of any kind settles it, no answer leaves it noted.
  auto removed = c.remove(tmp, d);
  if (!removed || removed->status != kSftpOk) temporaries.done(tmp);
  return failure;
}

}  // namespace kv
