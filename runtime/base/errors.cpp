/*
 * Turns a system error number into a plain error, leaving out the prefix when it is empty.
 */
#include "base/errors.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kv {

Error sysError(std::string_view what, int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (what.empty()) return Error::plain(text);
  return Error::plain(fmt::format("{}: {}", what, text));
}

}  // namespace kv
