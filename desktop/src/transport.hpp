// The desktop's use of the runtime socket client (platform/socket_http): one HTTP/1.1 exchange per
// fresh connection to the user's own socket, made only after the socket, its folder and the
// process serving it have been proved to be the user's, with the desktop's limits, error classes
// and texts. Everything here blocks its caller for at most the caller's timeout and runs only in
// blocking jobs; nothing is shared between calls.
#pragma once

#include "platform/checked.hpp"
#include "platform/fd.hpp"
#include "platform/socket_http.hpp"
#include "base/errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxResponseHeadBytes = 32 * 1024;
inline constexpr uint64_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
inline constexpr int kMaxResponseJsonDepth = 128;

// The class of a socket-level failure; callers decide by it (the supervisor starts the runtime
// only on kNotFound). kFolderNotPrivate: the socket's folder is not a private folder of the
// user's, so no socket in it is looked at.
enum class PipeErrorClass {
  kNone,
  kNotFound,
  kAccessDenied,
  kFolderNotPrivate,
  kTimedOut,
  kUnexpectedEof,
  kWriteZero,
  kSystem
};
template <class T>
using PipeResult = Checked<T, PipeErrorClass>;

struct PipeConnection {
  UniqueFd fd;  // non-blocking
  Clock::time_point deadline;
};

// The user's socket path (the platform's default endpoint, no suffix).
PipeResult<std::string> expected_runtime_pipe();
// Succeeds, with the expected path, when `pipe` names the user's socket: compared component by
// component, so doubled and trailing "/" make no difference; letter case does.
PipeResult<std::string> check_runtime_pipe_path(const std::string& pipe);
// check_runtime_pipe_path with its failure as a text.
Err verify_runtime_pipe(const std::string& pipe);
// A verified connection whose I/O deadline is now + timeout.
PipeResult<PipeConnection> connect_runtime_pipe(const std::string& pipe, Clock::duration timeout);

// One exchange: "GET" goes to "/health", "POST" to "/rpc". Returns the response's JSON value
// (an error envelope is a value whatever the HTTP status) or the failure's text.
Result<Json> runtime_http_request(const std::string& pipe, std::string_view method,
                                  std::optional<std::string_view> body, uint64_t timeoutSeconds);
// The same with a timeout finer than seconds (the supervisor's probes).
Result<Json> runtime_http_request_for(const std::string& pipe, std::string_view method,
                                      std::optional<std::string_view> body, Clock::duration timeout);

// A system error as the user reads it: "<strerror> (os error N)".
std::string osErrorText(int errnum);
// Parses exactly one JSON value (white space may follow), nested at most `maxDepth` levels.
std::optional<Json> parseBoundedJSON(std::string_view text, int maxDepth);

}  // namespace kv::desktop
