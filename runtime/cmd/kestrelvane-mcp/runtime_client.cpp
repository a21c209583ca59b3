/*
 * Sends one JSON body to the runtime as an HTTP POST and folds every way this can fail into the
 * few kinds of Exchange::Failure. The connection pool does the dialling and the transfer; post
 * only hands it the request and sorts the outcome, first a refused dial, then a failed reply, then
 * success.
 */
#include "cmd/kestrelvane-mcp/runtime_client.hpp"

#include "platform/socket_http_pool.hpp"

#include <cstring>

namespace kv::mcp {

using Clock = std::chrono::steady_clock;

namespace {

// The runtime always frames its replies by Content-Length; a reply without one runs to the end of
// the stream. The head limit is 8 KiB.
constexpr HttpLimits kReplyLimits{.maxHeadBytes = 8 * 1024, .maxBodyBytes = kMaxReplyBytes, .bodyUntilClose = true};

// Kinds without a fixed text give "": post words kSystem from errnum and kBadHead from the reply's
// detail.
const char* failureText(HttpFailure f) {
  switch (f) {
    case HttpFailure::kTimeout: return "deadline passed";
    case HttpFailure::kEnd: return "end of stream";
    case HttpFailure::kHeadTooLarge: return "reply head over the limit";
    case HttpFailure::kNoLength: return "reply without a length";
    case HttpFailure::kBodyTooLarge: return "reply over the limit";
    default: return "";
  }
}

}  // namespace

// The three ownership checks have fixed wordings; other refusals use the dial's own error text, or
// an empty string when it carries none.
std::string dialFailureText(const DialResult& r) {
  switch (r.failed) {
    case DialCheck::kNotPrivate: return "runtime pipe owner is not the current user";
    case DialCheck::kOtherUserAccess: return "runtime pipe has an unexpected access list";
    case DialCheck::kPeerUID: return "runtime pipe process is not owned by the current user";
    default: return r.error ? r.error->text() : std::string();
  }
}

struct RuntimeClient::Impl {
  std::string fields;  // the request's header lines
  HttpConnectionPool pool;

  // The header lines are built once and sent with every post, each ending in its own CRLF.
  Impl(std::string endpoint, const std::string& clientID)
      : fields("Host: kestrelvane-runtime\r\nContent-Type: application/json\r\nX-Pelkin-Actor: mcp\r\nX-Pelkin-Client: " +
               clientID + "\r\n"),
        pool([endpoint = std::move(endpoint)](Clock::time_point deadline) {
          // The pool gives the deadline, so dialling spends the same time budget as the rest of
          // the post.
          return DialEndpoint(endpoint, deadline, kBusySocketRetry);
        },
             kMaxIdleConnections, kIdleConnectionLimit) {}
};

RuntimeClient::RuntimeClient(std::string endpoint, std::string clientID)
    : impl_(std::make_unique<Impl>(std::move(endpoint), clientID)) {}

RuntimeClient::~RuntimeClient() = default;

void RuntimeClient::closeIdle() { impl_->pool.closeIdle(); }

// An HTTP error status is no failure here: a reply of 500 comes back with Failure::None, status
// 500 and its body, for the caller to judge.
Exchange RuntimeClient::post(std::string_view body, Clock::time_point deadline) {
  Exchange out;
  auto fail = [&](Exchange::Failure f, std::string reason) {
    out.failure = f;
    out.reason = std::move(reason);
    return out;
  };
  auto sent = impl_->pool.send({.method = "POST", .target = "/rpc", .fields = impl_->fields, .body = body},
                               kReplyLimits, deadline);
  // Must come before the response is looked at, since a refused dial has no reply. A dial that ran
  // out of time counts as Timeout, any other refusal as Unavailable.
  if (sent.refused)
    return fail(sent.refused->failed == DialCheck::kTimeout ? Exchange::Failure::Timeout : Exchange::Failure::Unavailable,
                dialFailureText(*sent.refused));
  HttpResponse& res = sent.response;
  switch (res.failure) {
    case HttpFailure::kNone: break;
    case HttpFailure::kTimeout: return fail(Exchange::Failure::Timeout, failureText(res.failure));
    case HttpFailure::kBodyTooLarge: return fail(Exchange::Failure::TooLarge, failureText(res.failure));
    case HttpFailure::kSystem: return fail(Exchange::Failure::Unavailable, std::strerror(res.errnum));
    case HttpFailure::kBadHead: return fail(Exchange::Failure::Unavailable, res.detail);
    default: return fail(Exchange::Failure::Unavailable, failureText(res.failure));
  }
  out.status = static_cast<int>(res.status);
  out.body = std::move(res.body);
  return out;
}

}  // namespace kv::mcp
