#include "platform/identity.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace kv {

Result<std::string> currentSID() { return std::to_string(getuid()); }

Result<std::string> DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
      if (rc != 0) return sysError("cannot resolve the home folder", rc);
      if (!found || !pw.pw_dir || pw.pw_dir[0] != '/')
        return Error::plain("cannot resolve the home folder of the current user");
      home = pw.pw_dir;
    }
    base = home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kAppIdentifier;
}

std::string socketBaseDir() {
  uid_t uid = getuid();
  std::string run = fmt::format("/run/user/{}", uid);
  struct stat st {};
  if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
      (st.st_mode & 077) == 0)
    return run;
  return fmt::format("/tmp/kestrelvane-{}", uid);
}

Result<std::string> defaultEndpoint() {
  auto sid = currentSID();
  if (!sid) return sid.error();
  return socketBaseDir() + "/Kestrelvane-" + *sid;
}

Err ValidateEndpoint(const std::string& path) {
  auto expected = defaultEndpoint();
  if (!expected) return expected.error();
  if (path == *expected) return std::nullopt;
  const std::string prefix = *expected + "-";
  if (path.size() > kMaxEndpointBytes || path.compare(0, prefix.size(), prefix) != 0)
    return Error::plain("runtime pipe must belong to the current user");
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    char c = path[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return Error::plain("invalid runtime pipe suffix");
  }
  return std::nullopt;
}

}  // namespace kv
