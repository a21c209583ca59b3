// metrics.*, network.*, health.* and preset.*: the collectors' rows of the method table.
#pragma once

#include "src/method_rows.hpp"

#include <span>

namespace kv {

std::span<const MethodRow> collectorMethods();  // metrics, network, health, presets

}  // namespace kv
