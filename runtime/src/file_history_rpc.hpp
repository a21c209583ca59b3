// file.pin.* and file.history.*: the file workspace's rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> fileWorkspaceMethods();  // file.pin.*, file.history.*

}  // namespace kv
