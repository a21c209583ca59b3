// The Linux side of a local terminal: the user's shell and home folder, a pseudo-terminal whose
// both ends are close-on-exec, the shell started on it in a session of its own, and the end of
// every process of that session.
#pragma once

#include "base/errors.hpp"
#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::desktop {

// $SHELL when absolute and executable, else the passwd shell when it is, else /bin/sh; none of
// them: "Командная оболочка не найдена".
Result<std::string> resolve_login_shell();
// $HOME, or the passwd home when HOME is unset; it must be an existing folder, else
// "Не найдена домашняя папка".
Result<std::string> resolve_home_folder();

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
// Opens a pseudo-terminal of cols x rows cells; the error is the system's text.
Result<PtyPair> open_pty(uint16_t cols, uint16_t rows);
// A close-on-exec duplicate of `fd`; the error is the system's text.
Result<UniqueFd> duplicate_fd(int fd);
// TIOCSWINSZ on the master; the error is the system's text.
Err resize_pty(int master, uint16_t cols, uint16_t rows);

struct ShellCommand {
  std::string program;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> variables;  // set over the inherited environment
};
// Starts `cmd` with no arguments on the slave: a new session led by the shell, the slave as its
// controlling terminal and standard streams, default signal dispositions and an empty mask. The
// result is the shell's pid once exec succeeded; the error is the system's text.
Result<pid_t> spawn_on_pty(int slave, const ShellCommand& cmd);

// SIGKILL to every process whose session id is `sid` (the shell included while it lives), repeated
// until none is left or 3 s have passed. Zombies do not count. Processes that made a session of
// their own are not found.
void kill_session(pid_t sid);
// The pids of the live (not zombie) processes whose session id is `sid`.
std::vector<pid_t> session_processes(pid_t sid);

// A wait status as an exit code: the exit status, or 128 + the signal that ended the process.
uint32_t exit_code_of_status(int status);

}  // namespace kv::desktop
