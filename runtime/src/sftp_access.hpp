// The way every remote file action reaches the server: withSFTP runs one operation on a fresh SFTP
// channel of a session with fixed time limits; readRemote and atomicRemote are the reading and replacing steps that key
// installation, the file methods and the later transfer, archive and version stores share.
//
// Temporaries. An operation that creates a remote temporary notes it in the RemoteTemporaries that
// withSFTP hands it, before the request that creates it, and crosses it off once the server has
// answered its removal. Whatever is still noted when the operation ends or is cut (the time limit,
// a lost connection) withSFTP removes through a fresh channel of the session, in the background and
// within a bounded time; what that cannot remove is kept for the login (user, host and port) and
// removed at its next SFTP access, on this session or a later one.
#pragma once

#include "base/errors.hpp"
#include "src/session.hpp"
#include "src/ssh_engine.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class SftpClient;

// The remote temporaries of one operation that may exist on the server. Safe from any thread.
class RemoteTemporaries {
 public:
  void add(const std::string& path);
  void done(const std::string& path);
  std::vector<std::string> remaining() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

// One SFTP operation run by withSFTP; every SFTP call it makes uses the deadline it is given, and
// every remote temporary it creates is noted in the RemoteTemporaries.
using SftpOperation =
    std::function<Result<Json>(SftpClient&, std::chrono::steady_clock::time_point, RemoteTemporaries&)>;

// The login a session reaches (user, host and port), which what is kept for a server is keyed by.
std::string sftpLogin(const Session& s);

// Starts a task that the service waits for before it goes away (Server::taskStarter).
using TaskStarter = std::function<void(std::function<void()>)>;

// How the 20 s limit of an operation counts: from its start, or from the server's last reply (a
// listing, whose many replies each bring part of a folder, goes on while the server answers).
enum class SftpLimit { FromStart, SinceLastReply };

// One operation on a fresh channel of the session, with fixed time limits; the operation and the
// removal of the temporaries it leaves run as tasks of `startTask`.
Result<Json> withSFTP(const TaskStarter& startTask, const SessionPtr& s, const SftpOperation& operation,
                      SftpLimit limit = SftpLimit::FromStart);
// The deadline of a request that an operation under SftpLimit::SinceLastReply sends after its
// start: past the limit, so that the limit, not the request, ends an operation the server left.
Deadline sinceLastReplyRequest();

// A server may close a fresh channel before it answers the "sftp" request on it, with no exit
// report (dropbear does so at times while other channels of the connection close): the start is
// tried on another fresh channel, once the connection's closes have settled, kSftpChannelTries
// times in all; after the last, it fails with kSftpChannelClosed.
inline constexpr int kSftpChannelTries = 5;
inline constexpr std::string_view kSftpChannelClosed =
    "SSH server closed each new channel before answering its SFTP request (5 tries); try the action again";
// After a try (`tried` counts from 1) whose channel the server closed so: nothing when another
// try follows (the closes have settled meanwhile), else the error to return.
Err sftpTryAgain(Session& s, int tried, Deadline d);

// Reads a remote file, never more than limit + 1 bytes; FILE_TOO_LARGE beyond the limit.
Result<std::string> readRemote(SftpClient& c, const std::string& path, size_t limit, Deadline d);
// Replaces a remote file through a new temporary file in its folder, given the permission bits.
// The temporary is noted in `temporaries` until the server has answered its removal.
Err atomicRemote(SftpClient& c, const std::string& path, std::string_view content, uint32_t mode, Deadline d,
                 RemoteTemporaries& temporaries);

}  // namespace kv
