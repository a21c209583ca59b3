// key.install: appends a managed key to the login's authorized_keys over the session, proves a
// fresh login with it, then switches the saved connection to it.
#pragma once

#include "base/errors.hpp"

namespace kv {

struct MethodCall;

// The row handler of key.install (the row's guard has looked up an open session).
Result<Json> installKeyMethod(MethodCall& c);

}  // namespace kv
