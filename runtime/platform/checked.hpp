// A result that also names the check that failed, for callers that word each failure their own way.
#pragma once

#include "base/errors.hpp"

#include <utility>

namespace kv {

// `Check{}` (the enum's kNone) on success. On failure `error` holds the failure's default text
// and `value` is left empty.
template <class T, class Check>
struct Checked {
  T value{};
  Check failed{};
  Err error;

  bool ok() const { return !error; }
  explicit operator bool() const { return ok(); }
};

// The failed result of a check: `return checkFailed<UniqueFd>(DialCheck::kTimeout, error);`
template <class T, class Check>
Checked<T, Check> checkFailed(Check check, Error error) {
  Checked<T, Check> out;
  out.failed = check;
  out.error = std::move(error);
  return out;
}

}  // namespace kv
