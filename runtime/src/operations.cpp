#include "src/operations.hpp"

namespace kv {

Json opSnapshotOutput(const Operation& op, bool /*includeOutput*/) {
  Json j = Json::object();
  j["id"] = op.ID;
  j["sessionId"] = op.SessionID;
  j["command"] = op.Command;
  j["status"] = op.Status;
  if (op.ExitCode) j["exitCode"] = *op.ExitCode;
  j["createdAt"] = op.CreatedAt;
  if (!op.Error.empty()) j["error"] = op.Error;
  return j;
}

}  // namespace kv
