/*
 * Finds the user's shell and home folder, opens a sized pseudo-terminal, starts the shell on its
 * slave end and later ends what that shell started. The pid that spawn_on_pty returns is also the
 * session id, by which kill_session and session_processes find the members in /proc. Nothing is
 * kept between calls: descriptors are owned by UniqueFd, and a failed system call comes back as
 * its errno text.
 */
#include "desktop/src/local_terminal_pty.hpp"

#include "desktop/src/transport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace kv::desktop {
namespace {

Error systemError(int errnum) { return Error::plain(osErrorText(errnum)); }

std::optional<std::string> passwdField(bool shell) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size. The fields of pw point into
  // buf, so the result is copied out before buf goes.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  const char* v = shell ? found->pw_shell : found->pw_dir;
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool executableFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The session id and state of /proc/<pid>/stat, after the command name's closing parenthesis.
// A process may vanish between the listing and the read (ESRCH): then it is not there.
bool statOf(const char* pid, char& state, long& sid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[4096];
  ssize_t n;
  do n = read(fd.get(), buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  // The command name may itself hold spaces and parentheses, so the last one is sought: in "42 (a)
  // b) S 1 42 42" the fields after it are state S, parent 1, group 42 and session 42.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0, pgrp = 0;
  buf[n] = '\0';
  return std::sscanf(buf + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) == 4;
}

}  // namespace

Result<std::string> resolve_login_shell() {
  if (const char* env = getenv("SHELL"); env && executableFile(env)) return std::string(env);
  if (auto pw = passwdField(true); pw && executableFile(*pw)) return *pw;
  if (executableFile("/bin/sh")) return std::string("/bin/sh");
  return Error::plain("Командная оболочка не найдена");
}

Result<std::string> resolve_home_folder() {
  std::optional<std::string> home;
  // An empty HOME counts as set: it ends in the error below and not in the passwd home.
  if (const char* env = getenv("HOME")) home = env;
  else home = passwdField(false);
  struct stat st{};
  if (!home || home->empty() || stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::plain("Не найдена домашняя папка");
  return *home;
}

Result<PtyPair> open_pty(uint16_t cols, uint16_t rows) {
  PtyPair p;
  p.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master.valid()) return systemError(errno);
  if (grantpt(p.master.get()) != 0 || unlockpt(p.master.get()) != 0) return systemError(errno);
  char name[128];
  // ptsname_r returns the error number itself, so rc is reported here and not errno.
  if (int rc = ptsname_r(p.master.get(), name, sizeof name); rc != 0) return systemError(rc);
  p.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave.valid()) return systemError(errno);
  if (auto err = resize_pty(p.master.get(), cols, rows)) return *err;
  return p;
}

Result<UniqueFd> duplicate_fd(int fd) {
  UniqueFd out(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!out.valid()) return systemError(errno);
  return out;
}

Err resize_pty(int master, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return systemError(errno);
  return std::nullopt;
}

Result<pid_t> spawn_on_pty(int slave, const ShellCommand& cmd) {
  // Everything the child needs is made before the fork: after it only async-signal-safe calls run.
  std::map<std::string, std::string> replaced(cmd.variables.begin(), cmd.variables.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An inherited entry that cmd.variables sets again is dropped, so its name does not appear
    // twice. Entries without '=' are kept.
    if (eq != std::string_view::npos && replaced.count(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.variables) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers go into the strings of env, so env must be complete first: a later push_back
  // could move them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = cmd.program;
  char* argv[] = {program.data(), nullptr};

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return systemError(errno);
  UniqueFd statusRead(status[0]), statusWrite(status[1]);

  pid_t pid = fork();
  if (pid < 0) return systemError(errno);
  if (pid == 0) {
    int failed = 0;
    // The order matters: only a session leader can take a controlling terminal. From here on
    // `failed` keeps the first errno, and the later steps are skipped once it is set.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) failed = errno;
    for (int fd = 0; !failed && fd < 3; ++fd)
      if (dup2(slave, fd) < 0) failed = errno;
    // The shell gets its terminal and nothing else of ours: every descriptor from 3 up, whether
    // we or a library or whoever started us opened it, ends at the exec. Marked rather than closed,
    // so that the status pipe still reports a failed exec.
    if (!failed && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failed = errno;
    // exec resets caught signals but keeps ignored ones and the mask, so both are cleared here.
    // Dispositions go first, or a signal let through by the new mask could run one of our handlers
    // in the child.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!failed && chdir(cmd.folder.c_str()) != 0) failed = errno;
    if (!failed) execve(program.c_str(), argv, envp.data());
    if (!failed) failed = errno;
    ssize_t ignored = write(statusWrite.get(), &failed, sizeof failed);
    (void)ignored;
    _exit(127);
  }
  // The parent's own write end must be closed before the read, which otherwise would never see the
  // end of the pipe after a successful exec.
  statusWrite.reset();
  int childErr = 0;
  ssize_t n;
  do n = read(statusRead.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // exec closed the pipe
  // The child failed before or at exec and is reaped here, so no zombie stays. With a missing
  // folder, chdir sets ENOENT, the child writes it, and the caller gets its text; a short or
  // failed read gives EIO.
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return systemError(n == static_cast<ssize_t>(sizeof childErr) ? childErr : EIO);
}

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char state = 0;
    long session = 0;
    if (!statOf(e->d_name, state, session)) continue;
    // A killed process stays listed as a zombie until its parent reaps it. Counting it would hold
    // kill_session for the full 3 s, as the exit watcher reaps the shell only after that call.
    if (session != sid || state == 'Z' || state == 'X' || state == 'x') continue;
    out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  closedir(dir);
  return out;
}

void kill_session(pid_t sid) {
  if (sid <= 1) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    // Listed anew in each round, because a member may fork between the listing and its own kill.
    auto members = session_processes(sid);
    if (members.empty() || std::chrono::steady_clock::now() > deadline) return;
    for (pid_t p : members) kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

uint32_t exit_code_of_status(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  // Exit status 3 gives 3, and an end by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 1;
}

}  // namespace kv::desktop
