/*
 * Plays the server end of the user's socket for a single connection. The constructor binds and
 * listens before it starts a thread, so a client may connect as soon as the object exists. The
 * thread accepts, reads the request and hands both to the script, which can answer with
 * httpResponse and sendAll. Set-up failures abort the process.
 */
#include "desktop/tests/support/socket_peer.hpp"

#include "platform/identity.hpp"
#include "platform/private_fs.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kv::desktop::test {

std::string ownSocketPath() {
  auto path = defaultEndpoint();
  if (!path) std::abort();
  mkdir(parentDir(*path).c_str(), 0700);
  return *path;
}

UniqueFd bindOwnSocket(bool listen) {
  std::string path = ownSocketPath();
  // A socket file left from an earlier run would make bind fail.
  unlink(path.c_str());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // Set before listen, so no client can connect while the file still has the mode the umask gave
  // it.
  chmod(path.c_str(), 0600);
  if (listen && ::listen(fd.get(), 16) != 0) std::abort();
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A peer that has closed gives an error here instead of a SIGPIPE that would end the test
    // process; the remaining bytes are dropped.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Each extra header must bring its own line ending, as in "X-A: 1\r\n", because the blank line
// follows directly.
std::string httpResponse(const std::string& body, int status, const std::string& extraHeaders) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
                     body.size(), extraHeaders, body);
}

namespace {

// The request's head and as much body as its Content-Length says.
std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      // With the head's end found at 80 and a length of 20, reading goes on until 80 + 4 + 20 =
      // 104 bytes are in.
      need = end + 4 + len;
    }
  }
  return in;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : listener_(bindOwnSocket()) {
  thread_ = std::thread([fd = listener_.get(), script = std::move(script)] {
    pollfd p{fd, POLLIN, 0};
    // The 20-second limit lets the destructor's join finish even if nobody connects.
    if (poll(&p, 1, 20000) != 1) return;  // the client never came
    UniqueFd conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    std::string request = readRequest(conn.get());
    script(conn.get(), request);
  });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread uses the listener's bare descriptor, so it must end before the members are
  // destroyed.
  thread_.join();
  unlink(ownSocketPath().c_str());
}

}  // namespace kv::desktop::test
