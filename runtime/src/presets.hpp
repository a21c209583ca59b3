// Maintenance presets: the bundled catalogue (preset.list) and the preparation of one preset into
// a guarded, self-contained "sh -c" command (preset.prepare). Preparing runs nothing.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kv {

inline constexpr size_t kPresetValueMaxBytes = 4096;
inline constexpr size_t kPreparedPresetMaxBytes = 16 * 1024;
inline constexpr int64_t kPresetTimeoutSeconds = 600;

struct PresetParameter {
  std::string name;  // the shell variable the script assigns
  std::string label;
  std::string type;  // "path", "name", "integer", "hostname", "ip" or "text"
  std::string defaultValue;
  bool required = true;
  bool secret = false;
  int64_t min = 0;
  int64_t max = 0;  // 0: no upper bound
};

struct Preset {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  std::vector<std::string> platforms;
  std::string risk;
  std::vector<std::string> dependencies;
  std::string sourceURL;
  std::string lastReviewed;
  std::vector<PresetParameter> parameters{};  // may be empty
  bool requiresRoot = false;
  std::string nextStep{};  // may be empty
  std::string command;  // the body; reads the parameters as shell variables
};

// preset.list: the whole catalogue; a record leaves out an empty nextStep and a zero min or max.
Result<Json> presetList();

// Checks one value against its parameter's rules; the first failing rule decides.
Err validatePresetValue(const std::string& value, const PresetParameter& p);

// preset.prepare: the guarded command of the preset `id` with the given values over the defaults.
Result<Json> preparePreset(const std::string& id, const std::map<std::string, std::string>& parameters);
// The same for a preset record already found.
Result<Json> preparePresetEntry(const Preset& p, const std::map<std::string, std::string>& parameters);

}  // namespace kv
