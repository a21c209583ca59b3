/*
 * Encodes a value completely before replacing the file, so one that cannot be encoded leaves the
 * old contents as they were.
 */
#include "src/atomic_json.hpp"

#include "platform/private_fs.hpp"
#include "base/json.hpp"

namespace kv {

Err atomicJSONBytes(const std::string& path, std::string_view bytes) {
  return replacePrivateFile(path, bytes, ".catalog-").error;
}

Err atomicJSON(const std::string& path, const Json& value) {
  auto text = encodeJSONIndented(value);
  if (!text) return Error::plain("json: unsupported value");
  return atomicJSONBytes(path, *text);
}

}  // namespace kv
