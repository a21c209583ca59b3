// cloud.vault.*: the credential vault's rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> vaultMethods();   // cloud.vault.*
std::span<const PrefixRow> vaultPrefixes();  // names under cloud.vault. that are no row

}  // namespace kv
