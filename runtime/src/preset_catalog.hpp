// The bundled preset catalogue (its entries and their script bodies are preset_catalog.cpp).
#pragma once

#include "src/presets.hpp"

#include <vector>

namespace kv {

// The bundled catalogue in catalogue order, built afresh on every call; nothing of it is kept.
std::vector<Preset> bundledPresets();

}  // namespace kv
