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

  Err failure = ProtectFile(tmp->fd.get());
  if (!failure) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(tmp->fd.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = sysError("write " + tmp->path, errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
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
