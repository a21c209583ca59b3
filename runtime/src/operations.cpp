// Agent operations: the record, the table and what it keeps, and the reply copy.
#include "src/operations.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "src/vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv {
namespace {

RPCError opNotFound() { return {code::NOT_FOUND, "Operation not found", {}}; }

}  // namespace

Json opSnapshotOutput(Operation& op, bool includeOutput, Actor reader) {
  Json j = Json::object();
  j["id"] = op.id;
  j["sessionId"] = op.sessionId;
  j["command"] = op.command;
  j["status"] = op.status;
  if (includeOutput && op.output.size() > 0)
    j["output"] = reader == Actor::Human ? validUTF8Runs(op.output.copyFrom(op.output.start()))
                                         : maskPrivateValues(op.output, op.privateValues, [&] {
                                             return readRingRedacted(op.output, op.output.start(), op.status == "running");
                                           }).text;
  if (op.outputTruncated || op.output.start() > 0) j["outputTruncated"] = true;
  if (op.exitCode) j["exitCode"] = *op.exitCode;
  j["createdAt"] = op.createdAt;
  if (!op.error.empty()) j["error"] = op.error;
  return j;
}

std::string visibleCommand(std::string_view command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(command[i]);
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\t') {
      out.push_back('\t');
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back('^');
      out.push_back(static_cast<char>(c == 0x7f ? '?' : c + 0x40));
    } else if (c == 0xC2 && i + 1 < command.size() && static_cast<unsigned char>(command[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(command[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(command[i + 1]));  // a C1 control
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Whether some way of quoting a value again may write the byte otherwise: all but the ASCII
// letters, digits and "-._~", which no shell quoting (printf %q), JSON escaping or percent-encoding
// rewrites. That takes in the quotes, the backslash, "$" and blanks, the shell's other special
// characters, every control and every byte of a character beyond ASCII (which %q in the C locale
// and a JSON dump with ASCII escapes write as escapes).
constexpr bool quotingMayRewrite(unsigned char c) {
  const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
  return !kept;
}
// A piece between them shorter than this is not looked for on its own.
constexpr size_t kMinPieceBytes = 8;

// Each maximal piece of `v` between bytes that quoting may rewrite, of kMinPieceBytes or more
// (the value itself when it holds none): what a reader of re-quoted output still finds whole.
std::vector<std::string_view> quotedPieces(std::string_view v) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < v.size();) {
    size_t end = at;
    while (end < v.size() && !quotingMayRewrite(static_cast<unsigned char>(v[end]))) ++end;
    if (end - at >= kMinPieceBytes && end - at < v.size()) out.push_back(v.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> privateValueForms(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  size_t count = 0;
  for (const auto& v : values) count += 4 + quotedPieces(v).size();
  out.reserve(count);  // no reallocation leaves a copy behind
  for (const auto& v : values) {
    std::string quoted = shellQuote(v);
    out.push_back(v);
    out.push_back(visibleCommand(v));
    out.push_back(visibleCommand(quoted));
    out.push_back(std::move(quoted));
    for (std::string_view piece : quotedPieces(v)) out.emplace_back(piece);
  }
  return out;
}

void watchActiveRuns(const OperationTable& operations, PrivateValues& values) {
  for (const auto& op : operations.newestFirst())
    if (op->status == "running" && op->privateValues.watching(op->id)) values.watchSame(op->id, op->privateValues);
  values.watchAll(operations.endedRuns);
}

int signalExitCode(const std::string& name) {
  static const std::pair<const char*, int> kSignals[] = {
      {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"TRAP", 5}, {"ABRT", 6}, {"BUS", 7}, {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
      {"XCPU", 24}, {"XFSZ", 25}};
  for (auto& [n, v] : kSignals)
    if (name == n) return 128 + v;
  return -1;
}

// ---- the table of operations ----

void OperationTable::add(const OperationPtr& op) {
  op->order = ++lastOrder_;
  byId_[op->id] = op;
  prune();
}

Result<OperationPtr> OperationTable::find(const std::string& id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return opNotFound();
  return it->second;
}

std::vector<OperationPtr> OperationTable::activeOf(const std::string& sessionId) const {
  std::vector<OperationPtr> out;
  for (const auto& [id, op] : byId_)
    if (op->sessionId == sessionId && op->active()) out.push_back(op);
  return out;
}

bool OperationTable::anyActive() const {
  return std::any_of(byId_.begin(), byId_.end(), [](const auto& entry) { return entry.second->active(); });
}

std::vector<OperationPtr> OperationTable::newestFirst() const {
  std::vector<OperationPtr> out;
  out.reserve(byId_.size());
  for (const auto& [id, op] : byId_) out.push_back(op);
  std::sort(out.begin(), out.end(), [](const OperationPtr& a, const OperationPtr& b) { return a->order > b->order; });
  return out;
}

void OperationTable::prune() {
  std::vector<OperationPtr> finished;
  for (const auto& op : newestFirst())
    if (!op->active()) finished.push_back(op);
  size_t budget = kFinishedOutputBudget;
  for (size_t i = 0; i < finished.size(); ++i) {
    Operation& op = *finished[i];
    if (i >= kFinishedOperationsKept) {
      byId_.erase(op.id);
      continue;
    }
    if (op.output.size() > budget) {
      op.output.discard(op.output.size() - budget);
      op.outputTruncated = true;
    }
    budget -= op.output.size();
  }
}

bool markCancelled(Operation& op) {
  if (!op.active()) return false;
  op.status = "cancelled";
  op.done.fire();
  return true;
}

}  // namespace kv
