// project.*: the projects' rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> projectMethods();  // project.*

}  // namespace kv
