// The one parameter record of the session methods (session.read, write, resize, policy, takeover,
// close, operation.run, files.list, read, write, key.install, metrics.get, network.get). Every
// member is checked for its type whichever of them the method reads, before the session is looked
// up; each family cuts the members it reads from it into its own record beside its rows.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class Decoder;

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
// The record's fields, for a family whose record adds keys of its own to them.
void sessionParamFields(Decoder& d, SessionParams& out);

}  // namespace kv
