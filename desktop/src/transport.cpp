/*
 * Sends one JSON request to the local runtime over its Unix socket and returns the parsed reply.
 * The socket path given by the caller must match the one this user is expected to have; then the
 * socket is dialled, made non-blocking and used for a single HTTP exchange. One deadline, fixed at
 * the start, covers connecting, writing and reading. Connection failures carry a class beside
 * their text, while the request functions reduce them to text alone.
 */
#include "desktop/src/transport.hpp"

#include "platform/identity.hpp"
#include "platform/private_fs.hpp"
#include "platform/socket_http.hpp"
#include "platform/unix_socket.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/wipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

constexpr const char* kDeadlineText = "IPC request deadline exceeded";
constexpr const char* kNotPrivateText = "Runtime pipe is not private to this user";

template <class T>
PipeResult<T> pipeFailed(PipeErrorClass cls, std::string text) {
  return checkFailed<T>(cls, Error::plain(std::move(text)));
}

// Sorts an errno into the classes callers can tell apart; any other number stays kSystem, with the
// number kept in the text.
template <class T>
PipeResult<T> systemFailed(int errnum) {
  PipeErrorClass cls = PipeErrorClass::kSystem;
  if (errnum == ENOENT) cls = PipeErrorClass::kNotFound;
  if (errnum == EACCES || errnum == EPERM) cls = PipeErrorClass::kAccessDenied;
  if (errnum == ETIMEDOUT) cls = PipeErrorClass::kTimedOut;
  return pipeFailed<T>(cls, osErrorText(errnum));
}

// The path's names, with a mark for a leading "/"; empty names (doubled or trailing "/") dropped.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  // "/run//a/" gives {true, {"run", "a"}}. The views point into `path`, so its text must outlive
  // the result. "." and ".." are kept as ordinary names.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    // With no further "/", find gives npos and min cuts it to the end of the path.
    size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return {!path.empty() && path[0] == '/', out};
}

PipeResult<PipeConnection> connectUntil(const std::string& pipe, Clock::time_point deadline) {
  auto expected = check_runtime_pipe_path(pipe);
  if (!expected) return checkFailed<PipeConnection>(expected.failed, *expected.error);
  // A zero timeout ends here, before anything is dialled.
  if (Clock::now() >= deadline) return pipeFailed<PipeConnection>(PipeErrorClass::kTimedOut, kDeadlineText);

  // Dials the expected spelling of the path, not the one the caller passed.
  DialResult dial = DialEndpoint(expected.value, deadline);
  if (!dial) {
    using C = PipeErrorClass;
    // The same two checks can fail for the folder or for the socket, and only inFolder tells them
    // apart; this must come before the switch, which words them as socket faults.
    bool folder = dial.inFolder && (dial.failed == DialCheck::kNotPrivate || dial.failed == DialCheck::kOtherUserAccess);
    if (folder) return pipeFailed<PipeConnection>(C::kFolderNotPrivate, kNotPrivateText);
    switch (dial.failed) {
      case DialCheck::kNoSocket: return pipeFailed<PipeConnection>(C::kNotFound, "Runtime pipe not found");
      case DialCheck::kNotPrivate: return pipeFailed<PipeConnection>(C::kAccessDenied, kNotPrivateText);
      case DialCheck::kOtherUserAccess:
        return pipeFailed<PipeConnection>(C::kAccessDenied, "Runtime pipe allows another user");
      case DialCheck::kPeerUID:
        return pipeFailed<PipeConnection>(C::kAccessDenied, "Runtime pipe server belongs to another user");
      case DialCheck::kTimeout: return pipeFailed<PipeConnection>(C::kTimedOut, kDeadlineText);
      case DialCheck::kEndpoint: return pipeFailed<PipeConnection>(C::kAccessDenied, "Unexpected runtime pipe name");
      default:
        // An errno, when there is one, gives a finer class; otherwise only the dialler's own text
        // is left.
        if (dial.errnum != 0) return systemFailed<PipeConnection>(dial.errnum);
        return pipeFailed<PipeConnection>(C::kSystem, dial.error->text());
    }
  }
  int fl = fcntl(dial.value.get(), F_GETFL);
  // On a blocking descriptor a single read or write could wait past the deadline.
  if (fl < 0 || fcntl(dial.value.get(), F_SETFL, fl | O_NONBLOCK) != 0) return systemFailed<PipeConnection>(errno);
  // Dialling may have used up the time, so the deadline is tested again before the connection is
  // handed out.
  if (Clock::now() >= deadline) return pipeFailed<PipeConnection>(PipeErrorClass::kTimedOut, kDeadlineText);
  PipeResult<PipeConnection> out;
  out.value = PipeConnection{std::move(dial.value), deadline};
  return out;
}

// The failure of an exchange as the desktop words it.
Error exchangeError(const HttpResponse& r) {
  // Words the cause inside a phase: a timeout and a system error have their own texts, and
  // everything else takes `atEnd`.
  auto inner = [&](const char* atEnd) {
    if (r.failure == HttpFailure::kTimeout) return std::string(kDeadlineText);
    if (r.failure == HttpFailure::kSystem) return osErrorText(r.errnum);
    return std::string(atEnd);
  };
  // These four mean the same in whatever phase they occur, so they are answered before the phase
  // is looked at.
  switch (r.failure) {
    case HttpFailure::kHeadTooLarge: return Error::plain("Local service headers exceed limit");
    case HttpFailure::kBadHead: return Error::plain(r.detail);
    case HttpFailure::kNoLength: return Error::plain("Local service response is missing Content-Length");
    case HttpFailure::kBodyTooLarge: return Error::plain("Local service response exceeds the 16 MiB limit");
    default: break;
  }
  switch (r.phase) {
    case HttpPhase::kWrite: return Error::plain("Local service write failed: " + inner("failed to write whole buffer"));
    case HttpPhase::kHead:
      if (r.failure == HttpFailure::kEnd) return Error::plain("Local service closed before sending response headers");
      return Error::plain("Local service response failed: " + inner(""));
    case HttpPhase::kBody: break;
  }
  return Error::plain("Incomplete local service response: " + inner("failed to fill whole buffer"));
}

// Wipes a buffer when it goes: requests and replies may carry passwords and keys.
struct WipeOnExit {
  // A reference, so the string must be declared before this object and outlive it.
  std::string& bytes;
  ~WipeOnExit() { wipeString(bytes); }
};

// GET goes to /health and any other method to /rpc; runtime_http_request_for has already limited
// the method to GET or POST.
Result<Json> exchange(PipeConnection& conn, std::string_view method, std::string_view body) {
  static constexpr HttpLimits kLimits{.maxHeadBytes = kMaxResponseHeadBytes, .maxBodyBytes = kMaxResponseBodyBytes};
  const HttpRequest request{
      .method = method,
      .target = method == "GET" ? "/health" : "/rpc",
      .fields = "Host: localhost\r\nX-Pelkin-Actor: human\r\nContent-Type: application/json\r\n",
      .body = body,
      .close = true,
  };
  HttpResponse response = exchangeHTTP(conn.fd.get(), request, kLimits, conn.deadline);
  // Placed before the first return, so the body is wiped on the error paths too.
  WipeOnExit wipeBody{response.body};
  if (!response.ok()) return exchangeError(response);
  unsigned status = response.status;
  auto value = parseBoundedJSON(response.body, kMaxResponseJsonDepth);
  // Parsed before the status is judged, so a reply that is not JSON fails even with HTTP 200.
  if (!value) return Error::plain(fmt::format("Local service returned invalid JSON (HTTP {})", status));
  // An object with "error" is returned as a value whatever the status: HTTP 500 with {"error":
  // ...} reaches the caller, while HTTP 500 with {} becomes the text below.
  if ((status >= 200 && status <= 299) || (value->is_object() && value->contains("error"))) return std::move(*value);
  return Error::plain(fmt::format("Local service returned HTTP {}", status));
}

}  // namespace

std::string osErrorText(int errnum) {
  char buf[256];
  // The returned pointer is used, not buf, because the GNU strerror_r may return a fixed string
  // and leave buf unwritten. For 2 (ENOENT) the text ends in "(os error 2)".
  return fmt::format("{} (os error {})", strerror_r(errnum, buf, sizeof buf), errnum);
}

// Gives nullopt for bad JSON, for nesting deeper than maxDepth and for text after the value.
// maxDepth should not exceed kMaxJsonDepth, or the starting depth would be negative.
std::optional<Json> parseBoundedJSON(std::string_view text, int maxDepth) {
  JsonReader reader(text);
  Json out;
  // The reader counts the containers open around the value; starting deeper leaves `maxDepth`.
  if (!reader.read(out, kMaxJsonDepth - maxDepth) || !reader.expectEnd()) return std::nullopt;
  return out;
}

PipeResult<std::string> expected_runtime_pipe() {
  auto endpoint = defaultEndpoint();
  if (!endpoint) return pipeFailed<std::string>(PipeErrorClass::kAccessDenied, endpoint.error().text());
  PipeResult<std::string> out;
  out.value = std::move(*endpoint);
  return out;
}

PipeResult<std::string> check_runtime_pipe_path(const std::string& pipe) {
  auto expected = expected_runtime_pipe();
  if (!expected) return expected;
  // Compared name by name, so doubled or trailing slashes do not matter; the expected spelling is
  // what is returned.
  if (components(pipe) == components(expected.value)) return expected;
  // The socket of a login's folder that is there but no longer private (opened to others, another
  // owner): the user's sockets have moved out of it, and the folder is at fault, not the name.
  const std::string login = loginSocketDir(), base = parentDir(expected.value);
  struct stat st {};
  // Puts the expected file name under the login folder: with base "/b" and expected "/b/x", substr
  // leaves "/x", giving login + "/x". The joined temporary lives until the whole condition is
  // evaluated, so the views into it stay valid.
  if (base != login && components(pipe) == components(login + expected.value.substr(base.size())) &&
      lstat(login.c_str(), &st) == 0)
    return pipeFailed<std::string>(PipeErrorClass::kFolderNotPrivate, kNotPrivateText);
  return pipeFailed<std::string>(PipeErrorClass::kAccessDenied, "Unexpected runtime pipe name");
}

// The path check alone, without connecting; the error class is dropped.
Err verify_runtime_pipe(const std::string& pipe) {
  auto r = check_runtime_pipe_path(pipe);
  if (!r) return *r.error;
  return std::nullopt;
}

PipeResult<PipeConnection> connect_runtime_pipe(const std::string& pipe, Clock::duration timeout) {
  return connectUntil(pipe, Clock::now() + timeout);
}

Result<Json> runtime_http_request_for(const std::string& pipe, std::string_view method,
                                      std::optional<std::string_view> body, Clock::duration timeout) {
  // Method and size are refused before any connection is made.
  if (method != "GET" && method != "POST") return Error::plain("Unsupported local service HTTP method");
  if (body && body->size() > kMaxRequestBodyBytes) return Error::plain("Request exceeds the 8 MiB IPC limit");
  // The deadline is set once here and travels in the connection, so time spent dialling is taken
  // from the exchange.
  auto conn = connectUntil(pipe, Clock::now() + timeout);
  if (!conn) return Error::plain("Local service unavailable: " + conn.error->text());
  return exchange(conn.value, method, body.value_or(std::string_view()));
}

Result<Json> runtime_http_request(const std::string& pipe, std::string_view method,
                                  std::optional<std::string_view> body, uint64_t timeoutSeconds) {
  // Capped at 100 years, 3,153,600,000 seconds, because a 64-bit count of nanoseconds holds only
  // about 292 years and a larger timeout could overflow when added to the clock.
  auto seconds = std::min<uint64_t>(timeoutSeconds, 100ULL * 365 * 24 * 3600);
  return runtime_http_request_for(pipe, method, body, std::chrono::seconds(seconds));
}

}  // namespace kv::desktop
