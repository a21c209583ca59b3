#include "src/atomic_json.hpp"

#include "platform/private_fs.hpp"
#include "base/json.hpp"

#include <unistd.h>

#include <cerrno>

namespace kv {

Err atomicJSONBytes(const std::string& path, std::string_view bytes) {
  auto tmp = createExclusiveTemp(parentDir(path), ".catalog-");
  if (!tmp) return tmp.error();
  struct RemoveTemp {
    const std::string& p;
    ~RemoveTemp() { unlink(p.c_str()); }
  } removeTemp{tmp->path};

  Err failure;
  if (int e = writeAll(tmp->fd.get(), bytes)) failure = sysError("write " + tmp->path, e);
  if (!failure && fsync(tmp->fd.get()) != 0) failure = sysError("sync " + tmp->path, errno);
  int closeErr = tmp->fd.close();
  if (failure) return failure;
  if (closeErr != 0) return sysError("close " + tmp->path, closeErr);
  return ReplaceFile(tmp->path, path);
}

Err atomicJSON(const std::string& path, const Json& value) {
  auto text = encodeJSONIndented(value);
  if (!text) return Error::plain("json: unsupported value");
  return atomicJSONBytes(path, *text);
}

}  // namespace kv
