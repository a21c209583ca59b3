// key.install: appends a managed key to the login's authorized_keys over the session, proves a
// fresh login with it, then switches the saved connection to it.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> keyInstallMethods();  // key.install (its guard looks up an open session)

}  // namespace kv
