/*
 * Works out per-user paths from the uid, the environment and the account database, and judges the
 * socket path and data folder that a caller proposes. The socket functions build on one another:
 * the base folder and the uid give the default endpoint, and validation accepts that path or a
 * suffixed form of it. The data folder check resolves links in the candidate and in the home
 * folders before it compares them by prefix. Nothing here creates or changes a file.
 */
#include "platform/identity.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kv {

Result<std::string> currentSID() { return std::to_string(getuid()); }

namespace {

// The home folder of the account in the user database.
Result<std::string> accountHome() {
  struct passwd pw {};
  // A user without an entry gives rc 0 and a null `found`, so both are tested. The strings of `pw`
  // point into `buf`, hence the copy on return.
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return sysError("cannot resolve the home folder", rc);
  if (!found || !pw.pw_dir || pw.pw_dir[0] != '/')
    return Error::plain("cannot resolve the home folder of the current user");
  return std::string(pw.pw_dir);
}

// The absolute path with links resolved in its longest existing part; the missing rest is
// appended as written (it holds no "." or "..", so no link can bend it).
Result<std::string> resolveExisting(const std::string& path) {
  // With only /srv existing, "/srv/a/b" fails twice, `tail` grows to "b" and then "a/b", and the
  // result is the resolved /srv plus "/a/b".
  std::string head = path, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string out = buf;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    // Only a missing element, or a file standing where a folder is needed, moves the search one
    // level up; other errors end it.
    if (errno != ENOENT && errno != ENOTDIR) return sysError("resolve " + path, errno);
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return sysError("resolve " + path, ENOENT);
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Comparing with the slash added keeps "/home/an" from holding "/home/anna". The root is a case of
// its own, since "//" would match no ordinary path.
bool holds(const std::string& folder, const std::string& path) {
  return folder == "/" || path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

}  // namespace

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
      auto account = accountHome();
      if (!account) return account.error();
      home = *account;
    }
    base = home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kAppIdentifier;
}

std::string loginSocketDir() { return fmt::format("/run/user/{}", getuid()); }

std::string socketBaseDir() {
  uid_t uid = getuid();
  std::string run = loginSocketDir();
  struct stat st {};
  // lstat refuses a link in place of the folder, and the mask refuses group or other permission
  // bits: 0700 passes, 0750 does not.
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
  // For uid 1000 a path ending in "-1000-test" passes, but "-10001" fails for want of the hyphen.
  // The suffix characters include no slash or dot, so the socket stays in the same folder.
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

Err checkDataDirLocation(const std::string& dir) {
  // `i <= dir.size()` with `end` capped at the size also covers the last element, which no slash
  // follows.
  for (size_t i = 0; i <= dir.size();) {
    size_t end = std::min(dir.find('/', i), dir.size());
    std::string_view part(dir.data() + i, end - i);
    if (part == "." || part == "..") return Error::plain("data-dir must not contain . or .. elements: " + dir);
    i = end + 1;
  }
  auto resolved = resolveExisting(dir);
  if (!resolved) return resolved.error();
  // $HOME may differ from the account's folder, so both are protected. One that cannot be
  // determined is left out.
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') homes.push_back(h);
  if (auto account = accountHome()) homes.push_back(*account);
  bool taken = *resolved == "/";
  for (const auto& home : homes) {
    // A home that cannot be resolved is still compared, as written.
    auto resolvedHome = resolveExisting(home);
    if (holds(*resolved, resolvedHome ? *resolvedHome : home)) taken = true;
  }
  if (taken)
    return Error::plain("data-dir must be a folder of its own, not the root folder, the home folder or a folder that holds it: " + dir);
  return std::nullopt;
}

}  // namespace kv
