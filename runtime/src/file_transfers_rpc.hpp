// files.download.* and files.archive.*: the transfer family's rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> transferMethods();   // files.download.*, files.archive.*
std::span<const PrefixRow> transferPrefixes();  // names under those prefixes that are no row

}  // namespace kv
