// The command bridge's side of a call: the call itself, its one-shot reply, and the taking of
// arguments out of the page's argument object with the bridge's own refusal texts.
#pragma once

#include "desktop/core/shell.hpp"
#include "base/errors.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::desktop {

struct Reply {
  bool ok = true;
  Json value;  // the result, or the failure value (a text, or {code, message})
};

// Takes exactly one reply. A slot dropped without one replies "<command> task failed: the reply
// was dropped", so that every call is answered.
class ReplySlot {
 public:
  ReplySlot(std::string command, std::function<void(Reply)> deliver);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void ok(Json value);
  void fail(Json value);
  bool replied() const { return replied_.load(); }

 private:
  void send(Reply r);
  std::string command_;
  std::function<void(Reply)> deliver_;
  std::atomic<bool> replied_{false};
};

struct CommandCall {
  std::string name;
  Json args;           // the argument object; null when the page sent none
  std::string window;  // label of the calling window
  std::shared_ptr<ReplySlot> reply;
};

// The seven words of window_action, in their listed order.
enum class WindowAction { kMinimize, kToggleMaximize, kToggleFullscreen, kClose, kQuit, kDrag, kState };
enum class Theme { kLight, kDark };

// Takes the arguments of one command. Optional means absent or null; keys that are not asked for
// are ignored.
class Args {
 public:
  Args(const std::string& command, const Json& object, std::string window, Shell* shell)
      : command_(command), object_(object), window_(std::move(window)), shell_(shell) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> optText(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<uint16_t> u16(const char* key) const;
  Result<std::optional<uint16_t>> optU16(const char* key) const;
  Result<uint64_t> u64(const char* key) const;
  Result<std::optional<uint64_t>> optU64(const char* key) const;
  Result<double> number(const char* key) const;
  Result<std::vector<std::string>> textArray(const char* key) const;
  Result<Json> any(const char* key) const;
  Result<WindowAction> windowAction(const char* key) const;
  Result<Theme> theme(const char* key) const;
  Result<PageChannel> channel(const char* key) const;

 private:
  // The member, or nullptr when absent.
  const Json* find(const char* key) const;
  // An optional parameter: absent or null is none, anything else is taken by `take`.
  template <class T>
  Result<std::optional<T>> optional(const char* key, Result<T> (Args::*take)(const char*) const) const;
  Error missing(const char* key) const;
  Error invalid(const char* key, const std::string& reason) const;

  const std::string& command_;
  const Json& object_;
  std::string window_;
  Shell* shell_;
};

// How a value reads in a refusal: "integer `5`", "string \"x\"", "null", "map" …
std::string describeValue(const Json& v);

}  // namespace kv::desktop
