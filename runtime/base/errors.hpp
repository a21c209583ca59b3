// Errors are values. An RPCError reaches the client as it is; any other error reaches it as
// RUNTIME_ERROR with its text.
#pragma once

#include "base/error_codes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kv {

using Json = nlohmann::ordered_json;

struct RPCError {
  std::string code;
  std::string message;
  std::optional<Json> details;

  const std::string& Error() const { return message; }
  static RPCError invalidParams(std::string message = "Invalid request parameters") {
    return {code::INVALID_PARAMS, std::move(message), std::nullopt};
  }
  static RPCError notFound(std::string message) { return {code::NOT_FOUND, std::move(message), std::nullopt}; }
  static RPCError forbidden(std::string message) { return {code::FORBIDDEN, std::move(message), std::nullopt}; }
  static RPCError timeout(std::string message) { return {code::TIMEOUT, std::move(message), std::nullopt}; }
  static RPCError methodNotFound(std::string message = "Unknown method") {
    return {code::METHOD_NOT_FOUND, std::move(message), std::nullopt};
  }
  static RPCError sessionClosed() { return {code::SESSION_CLOSED, "The SSH session is closed", std::nullopt}; }
};

// Any error of the service: either an RPCError or a plain error text (a system or library error).
class Error {
 public:
  // What a plain error is known to stand for, so that a caller can word it in its own terms
  // without reading its text.
  enum class Cause : uint8_t {
    None,
    ChannelRefused,  // the SSH server refused to open another channel on the connection
    ClosedUnanswered,  // the SSH server closed a channel before answering a request on it, with no exit report
  };

  Error(RPCError e) : v_(std::move(e)) {}  // NOLINT: implicit by design
  static Error plain(std::string text) { return Error(std::move(text), 0); }
  static Error plain(std::string text, Cause cause) {
    Error e(std::move(text), 0);
    e.cause_ = cause;
    return e;
  }

  bool isRPC() const { return std::holds_alternative<RPCError>(v_); }
  const RPCError* rpc() const { return std::get_if<RPCError>(&v_); }
  // The text a person reads: the RPC message or the plain text.
  const std::string& text() const {
    return isRPC() ? std::get<RPCError>(v_).message : std::get<std::string>(v_);
  }
  // The error as a client receives it.
  RPCError toRPC() const {
    if (auto* e = rpc()) return *e;
    return {code::RUNTIME_ERROR, std::get<std::string>(v_), std::nullopt};
  }
  bool hasCode(std::string_view code) const { return isRPC() && rpc()->code == code; }
  Cause cause() const { return cause_; }

 private:
  Error(std::string text, int) : v_(std::move(text)) {}
  std::variant<RPCError, std::string> v_;
  Cause cause_ = Cause::None;
};

// An error or nothing: `if (auto err = f()) return *err;`
using Err = std::optional<Error>;

// Wraps a system error number in a plain error: "<what>: <strerror>".
Error sysError(std::string_view what, int errnum);

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  Result(RPCError e) : v_(std::in_place_index<1>, Error(std::move(e))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kv
