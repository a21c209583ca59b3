// The bundled preset catalogue and the record of one entry (the entries and their script bodies are
// preset_catalog.cpp; the rules over them are presets.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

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

// The bundled catalogue in catalogue order, built afresh on every call; nothing of it is kept.
std::vector<Preset> bundledPresets();

}  // namespace kv
