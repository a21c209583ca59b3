/*
 * Puts the proved package on disk as a private executable, runs it detached from the program, and
 * at a later start reads back why an install failed. writeInstaller makes the folder and file that
 * startInstaller executes; the caller stops the runtime between the two. If that stop fails, the
 * caller must call discardInstaller itself, while startInstaller cleans up after its own failures.
 * Log and failure reason sit in the program's cache folder, outside the temporary one, so they
 * survive its removal.
 */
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
  // A relative or empty XDG_CACHE_HOME is passed over for HOME, which must be absolute too. An
  // empty result makes the callers give up.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h) + "/.cache";
  return {};
}

// A folder that exists (links followed) or is made 0700 with its missing ancestors; the mode of
// what exists is left alone.
bool folderExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::string parent = parentDir(path);
  // The recursion makes the ancestors first and stops at the root, which is its own parent.
  if (parent == path || !folderExists(parent)) return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST can mean another process made the folder after the stat above, which is fine, or that a
  // dangling link holds the name, which the second stat turns down.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program's own cache folder: made when missing, then a real folder of the user's, 0700.
std::optional<std::string> ownCacheFolder() {
  std::string cache = cacheFolder();
  if (cache.empty() || !folderExists(cache)) return std::nullopt;
  std::string own = cache + "/" + kCacheFolderName;
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // EEXIST says nothing about what holds the name, so protectPath has to accept it before it is
  // used.
  if (protectPath(own, true)) return std::nullopt;
  return own;
}

}  // namespace

std::optional<InstallerFile> writeInstaller(const std::string& package, const UpdateRelease& release) {
  auto own = ownCacheFolder();
  if (!own) return std::nullopt;
  std::string tmpl = *own + "/update-XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::nullopt;  // 0700
  // mkdtemp has replaced the X's in tmpl, so it now names the real folder. The version becomes
  // part of a file name, so it must have passed validateRelease.
  InstallerFile file{tmpl, tmpl + "/Kestrelvane_" + release.version + "_installer"};
  int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    discardInstaller(file);
    return std::nullopt;
  }
  // fchmod restores the execute bit if the umask took it from open's mode.
  bool ok = writeAll(fd, package) == 0 && ::fchmod(fd, 0700) == 0 && ::fsync(fd) == 0;
  // close comes first in the condition so that it runs even after a failed write. The descriptor
  // must be closed before the start: Linux refuses to execute a file open for writing.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    discardInstaller(file);
    return std::nullopt;
  }
  return file;
}

void discardInstaller(const InstallerFile& file) {
  ::unlink(file.path.c_str());
  ::rmdir(file.dir.c_str());
}

bool startInstaller(const InstallerFile& file, const UpdateRelease& release,
                    const std::vector<std::string>& programArgs) {
  std::vector<std::string> args = {file.path, kInstallerPassive, kInstallerUpdate};
  args.insert(args.end(), release.installerArgs.begin(), release.installerArgs.end());
  args.insert(args.end(), programArgs.begin(), programArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on. It is built before
  // the fork because the child of a threaded process should not allocate.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = parentDir(file.dir) + "/" + kInstallLogName;

  auto undo = [&] {
    discardInstaller(file);
    return false;
  };
  int report[2];
  // This pipe tells a started installer from a failed exec: a successful exec closes the child's
  // end and the parent reads 0 bytes, while a failed one sends errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return undo();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return undo();
  }
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without a log the installer still runs, its output going to /dev/null. dup2 clears
    // close-on-exec on the copies, so 0, 1 and 2 stay open in the installer.
    if (log < 0) log = null;
    if (null >= 0) ::dup2(null, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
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
  // The child has failed, so it is reaped here to leave no zombie.
  if (n != 0) {
    ::waitpid(pid, nullptr, 0);
    return undo();
  }
  return true;
}

std::optional<CommandError> takeInstallFailure() {
  std::string cache = cacheFolder();
  if (cache.empty()) return std::nullopt;
  std::string path = cache + "/" + kCacheFolderName + "/" + kInstallFailedName;
  auto text = readLocalFile(path, FileReadRule{64, false, true});
  if (!text) return std::nullopt;
  ::unlink(path.c_str());
  std::string_view reason = text.value;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.remove_suffix(1);
  // The file is already removed, so a reason is reported once even if unknown: "disk-full\n" is
  // trimmed and gives kInstallNoRoom, anything else kInstallFailed.
  if (reason == "disk-full") return update_error::kInstallNoRoom;
  return update_error::kInstallFailed;
}

bool programFolderWritable(const std::string& folder) {
  return ::access(folder.c_str(), W_OK) == 0 && ::access(parentDir(folder).c_str(), W_OK) == 0;
}

}  // namespace kv::desktop
