// project.runbook.prepare: a runbook's command with every placeholder replaced by its value as one
// single-quoted shell word. Nothing runs here; the caller decides where the command goes.
#include "src/project_runbook.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "base/wipe.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_store.hpp"
#include "src/project_validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>

namespace kv {
namespace {

constexpr size_t kMaxExpandedCommandBytes = 16384;

RPCError badParameter() { return RPCError::invalidParams(kMsgRunbookValue); }
RPCError secretNeeded() { return RPCError::invalidParams(kMsgRunbookSecretValue); }
RPCError tooLong() { return {code::LIMIT_EXCEEDED, kMsgRunbookExpandedLimit, std::nullopt}; }

bool acceptableValue(const std::string& v) {
  return v.size() <= kMaxRunbookValueBytes && isValidUTF8(v) && v.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// A parameter's value, or none when it is a secret the caller may not read and did not give.
using Values = std::map<std::string, std::optional<std::string>>;

// The command with each placeholder, left to right, replaced by its quoted value. Refused when a
// placeholder's value is withheld or the result would pass the limit.
Result<std::string> expand(const std::string& command, const Values& values) {
  std::string out;
  re2::StringPiece text(command.data(), command.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= command.size() &&
         patterns().placeholder.Match(text, pos, command.size(), RE2::UNANCHORED, match, 2)) {
    const size_t start = static_cast<size_t>(match[0].data() - command.data());
    out.append(command, pos, start - pos);
    auto it = values.find(std::string(match[1].data(), match[1].size()));
    // A template that passed validation declares every name it uses; an unknown one stays as written.
    if (it == values.end()) out.append(match[0].data(), match[0].size());
    else if (!it->second) return secretNeeded();
    else out += shellQuote(*it->second);
    if (out.size() > kMaxExpandedCommandBytes) return tooLong();
    pos = start + match[0].size();
  }
  out.append(command, std::min(pos, command.size()), std::string::npos);
  if (out.size() > kMaxExpandedCommandBytes) return tooLong();
  return out;
}

// The runbook with its command prepared.
struct Prepared {
  ProjectRunbook runbook;
  PreparedRunbook run;
};

Result<Prepared> prepare(const ProjectState& projects, std::mutex& mu, const std::string& id,
                         const std::string& runbookId, const std::map<std::string, std::string>& given, Actor actor) {
  Prepared out;
  ProjectRunbook& runbook = out.runbook;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = projects.byId.find(id);
    if (it == projects.byId.end()) return RPCError::notFound("Project not found");
    const Project& p = it->second;
    bool found = false;
    if (p.runbooks)
      for (const auto& r : *p.runbooks)
        if (r.id == runbookId) {
          runbook = r;
          found = true;
          break;
        }
    if (!found) return RPCError::notFound("Runbook not found");
  }

  // The agent never reads a secret's default: a command that needs one it did not give is refused,
  // never prepared with a value of our choosing.
  Values values;
  for (const auto& param : runbook.parameters)
    if (actor == Actor::Human || !privateParameterName(param.name)) values[param.name] = param.defaultValue;
    else values[param.name] = std::nullopt;
  for (const auto& [name, value] : given) {
    auto it = values.find(name);
    if (it == values.end() || !acceptableValue(value)) return badParameter();
    it->second = value;
  }
  auto command = expand(runbook.command, values);
  if (!command) return command.error();
  out.run.command = std::move(*command);
  for (const auto& [name, value] : values)
    if (privateParameterName(name) && value && !value->empty()) out.run.privateValues.push_back(*value);
  return out;
}

}  // namespace

Result<Json> prepareProjectRunbook(const ProjectState& projects, std::mutex& mu, const std::string& id,
                                   const std::string& runbookId, const std::map<std::string, std::string>& given,
                                   Actor actor) {
  auto prepared = prepare(projects, mu, id, runbookId, given, actor);
  if (!prepared) return prepared.error();
  for (auto& v : prepared->run.privateValues) wipeCapacity(v);
  Json ids = Json::array();
  for (const auto& c : prepared->runbook.connectionIds) ids.push_back(c);
  return Json{{"projectId", id},
              {"runbookId", prepared->runbook.id},
              {"command", std::move(prepared->run.command)},
              {"connectionIds", std::move(ids)}};
}

Result<PreparedRunbook> prepareRunbookRun(const ProjectState& projects, std::mutex& mu, const std::string& id,
                                          const std::string& runbookId,
                                          const std::map<std::string, std::string>& given, Actor actor) {
  auto prepared = prepare(projects, mu, id, runbookId, given, actor);
  if (!prepared) return prepared.error();
  return std::move(prepared->run);
}

}  // namespace kv
