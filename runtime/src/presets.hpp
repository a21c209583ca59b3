// Maintenance presets: the bundled catalogue (preset.list) and the preparation of one preset into
// a guarded, self-contained "sh -c" command (preset.prepare). Preparing runs nothing.
#pragma once

#include "base/errors.hpp"
#include "src/preset_catalog.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kv {

inline constexpr size_t kPresetValueMaxBytes = 4096;
inline constexpr size_t kPreparedPresetMaxBytes = 16 * 1024;
inline constexpr int64_t kPresetTimeoutSeconds = 600;

// preset.list: the whole catalogue; a record leaves out an empty nextStep and a zero min or max.
Result<Json> presetList();

// Checks one value against its parameter's rules; the first failing rule decides.
Err validatePresetValue(const std::string& value, const PresetParameter& p);

// preset.prepare: the guarded command of the preset `id` with the given values over the defaults.
Result<Json> preparePreset(const std::string& id, const std::map<std::string, std::string>& parameters);
// The same for a preset record already found.
Result<Json> preparePresetEntry(const Preset& p, const std::map<std::string, std::string>& parameters);

}  // namespace kv
