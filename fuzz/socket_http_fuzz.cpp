// A response of the runtime socket as the one client reads it: the first byte chooses whether a
// body may run to the end of the stream, the rest is what the server sends before it closes.
#include "platform/socket_http.hpp"
#include "fuzz_target.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;  // all of it fits in the socket's buffer
  const bool untilClose = (data[0] & 1) != 0;
  std::string_view reply = kvfuzz::text(data + 1, size - 1);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  for (size_t off = 0; off < reply.size();) {
    ssize_t n = send(fds[1], reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  const kv::HttpLimits limits{.maxHeadBytes = 1024, .maxBodyBytes = 4096, .bodyUntilClose = untilClose};
  auto r = kv::exchangeHTTP(fds[0], {.method = "POST", .target = "/rpc", .fields = "Host: f\r\n", .body = "{}"}, limits,
                            std::chrono::steady_clock::now() + std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
  kvfuzz::check(r.failure != kv::HttpFailure::kTimeout, "a closed stream never waits for the deadline");
  if (!r.ok()) {
    kvfuzz::check(r.body.empty(), "a failed exchange returns no body");
    return 0;
  }
  kvfuzz::check(r.status >= 100 && r.status <= 599, "the status has three digits");
  kvfuzz::check(r.body.size() <= limits.maxBodyBytes, "the body keeps its limit");
  kvfuzz::check(r.body.size() < reply.size(), "the body comes from the reply");
  kvfuzz::check(reply.find(r.body) != std::string_view::npos, "the body is bytes of the reply");
  return 0;
}
