// cloud.* but the vault: the cloud account's and sync's rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> cloudMethods();   // cloud.* but cloud.vault.*
std::span<const PrefixRow> cloudPrefixes();  // names under cloud. that are no row

}  // namespace kv
