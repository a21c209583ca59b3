// A runbook's command prepared for running: every placeholder replaced by its value as one
// single-quoted shell word. Nothing runs here; the caller decides where the command goes.
#pragma once

#include "base/actor.hpp"
#include "base/errors.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

struct ProjectState;

// An actor other than the human gets no stored default of a parameter with a credential-like name.
// Takes mu, the lock that guards the projects.
Result<Json> prepareProjectRunbook(const ProjectState& projects, std::mutex& mu, const std::string& id,
                                   const std::string& runbookId, const std::map<std::string, std::string>& given,
                                   Actor actor);

// A runbook's command prepared for a run, with the values of its parameters under credential-like
// names (the ones no agent may read; empty values left out). The caller wipes them.
struct PreparedRunbook {
  std::string command;
  std::vector<std::string> privateValues;
};
// The same preparation as prepareProjectRunbook, for a run. Takes mu.
Result<PreparedRunbook> prepareRunbookRun(const ProjectState& projects, std::mutex& mu, const std::string& id,
                                          const std::string& runbookId,
                                          const std::map<std::string, std::string>& given, Actor actor);

}  // namespace kv
