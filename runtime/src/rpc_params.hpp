// Parameter records that the dispatcher decodes itself.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kv {

// Apart from readAllowed, a field cannot tell a value that was sent from its default: a cursor of
// 0 or an empty path looks the same either way.
struct SessionParams {
  std::string sessionId;
  int64_t cursor = 0;
  std::string data;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string policy;
  std::optional<bool> readAllowed;  // absent differs from false
  bool deny = false;
  std::string path;
  std::string content;
  std::string revision;
  std::string keyId;
  std::string command;
  int64_t timeoutSeconds = 0;
};
Err decodeSessionParams(std::string_view raw, SessionParams& out);

struct OperationParams {
  std::string operationId;
  // Starts as false, so a record that nothing has filled in does not allow the operation.
  bool allow = false;
};
Err decodeOperationParams(std::string_view raw, OperationParams& out);

struct IdParams {
  std::string id;
};
Err decodeIdParams(std::string_view raw, IdParams& out);

struct KeyParams {
  std::string name;
};
Err decodeKeyParams(std::string_view raw, KeyParams& out);

}  // namespace kv
