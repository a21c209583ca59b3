#include "desktop/src/updater_installer.hpp"

#include "platform/private_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kv::desktop {

namespace {

std::string cacheFolder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h) + "/.cache";
  return {};
}

}  // namespace

bool startInstaller(const std::string& package, const UpdateRelease& release,
                    const std::vector<std::string>& programArgs) {
  std::string cache = cacheFolder();
  if (cache.empty() || EnsurePrivateDir(cache)) return false;
  std::string tmpl = cache + "/kestrelvane-update-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;  // 0700
  std::string path = tmpl + "/Kestrelvane_" + release.version + "_installer";
  // Nothing of a failed start stays behind.
  auto undo = [&] {
    ::unlink(path.c_str());
    ::rmdir(tmpl.c_str());
    return false;
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return undo();
  bool ok = writeAll(fd, package) == 0 && ::fchmod(fd, 0700) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return undo();

  std::vector<std::string> args = {path, kInstallerPassive, kInstallerUpdate};
  args.insert(args.end(), release.installerArgs.begin(), release.installerArgs.end());
  args.insert(args.end(), programArgs.begin(), programArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return undo();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return undo();
  }
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != 0) {
    ::waitpid(pid, nullptr, 0);
    return undo();
  }
  return true;
}

}  // namespace kv::desktop
