// Time to connect, check the host key and log in with connectVerified, side by side with OpenSSH's
// client doing the same with the same key (`ssh -o BatchMode=yes ... true`). Runs are interleaved so
// that both see the same machine. Started by bench/ssh_connect.sh, which provides the server.
//
//   ssh_connect_bench --port P --user U --key KEY --known-hosts FILE [--host H] [--runs N]
#include "src/ssh.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in run order. The list must not be empty:
// with no samples the even branch would index before the start.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // Four samples 1, 2, 4, 9 give (2 + 4) / 2 = 3; three samples 1, 2, 9 give the middle one, 2.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a program with no input and its output discarded; its exit status, or -1.
int runQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the spawn; the cast only meets the
  // signature, as posix_spawnp does not write to them.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp looks the program up in PATH and returns the error number itself, so success is 0
  // and errno is not consulted.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and counts as -1, which the caller treats like
  // any other failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--host", "127.0.0.1"}, {"--runs", "30"}};
  // Arguments are read in pairs, a later pair replacing an earlier one or a default; a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* need : {"--port", "--user", "--key", "--known-hosts"}) {
    if (!opt.count(need)) {
      std::fprintf(stderr, "usage: %s --port P --user U --key KEY --known-hosts FILE [--host H] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  kv::Connection conn;
  conn.host = opt["--host"];
  conn.port = std::atoi(opt["--port"].c_str());
  conn.user = opt["--user"];
  kv::Auth auth;
  auth.keyPath = opt["--key"];
  std::mutex hostMu;
  // An empty configuration, no agent keys beyond the given one and no prompts keep the user's own
  // ssh set-up from changing what is timed.
  const std::vector<std::string> ssh = {
      "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
      "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + opt["--known-hosts"], "-o",
      "GlobalKnownHostsFile=/dev/null", "-i", opt["--key"], "-p", opt["--port"], conn.user + "@" + conn.host, "true"};

  // At least one run, even when the text is not a number and atoi gives 0, so that median gets a
  // sample.
  const int runs = std::max(1, std::atoi(opt["--runs"].c_str()));
  std::vector<double> ours, oursExec, theirs;
  // Rounds -2 and -1 do the full work but are not recorded: 30 runs mean 32 rounds.
  for (int i = -2; i < runs; ++i) {  // two warm-up rounds first
    auto start = Clock::now();
    auto r = kv::connectVerified("", conn, auth, hostMu, opt["--known-hosts"]);
    double connectMs = msSince(start);
    if (!r) {
      std::fprintf(stderr, "connectVerified: %s\n", r.error().text().c_str());
      return 1;
    }
    auto ch = r->client->openChannel(kv::deadlineIn(std::chrono::seconds(10)));
    // exec gives an error value when it fails, hence the negation; a failed step skips the ones
    // after it.
    bool execOk = ch && !(*ch)->exec("true", kv::deadlineIn(std::chrono::seconds(10))) &&
                  (*ch)->waitClosed(kv::deadlineIn(std::chrono::seconds(10))).ok();
    // Counted from the same start as connectMs, so it includes the connect; closing the client
    // comes after and is not timed.
    double execMs = msSince(start);
    r->client->close();
    if (!execOk) {
      std::fprintf(stderr, "exec true failed\n");
      return 1;
    }

    start = Clock::now();
    int status = runQuiet(ssh);
    double sshMs = msSince(start);
    if (status != 0) {
      std::fprintf(stderr, "ssh exited with status %d\n", status);
      return 1;
    }
    if (i < 0) continue;
    ours.push_back(connectMs);
    oursExec.push_back(execMs);
    theirs.push_back(sshMs);
  }
  double a = median(ours), b = median(oursExec), c = median(theirs);
  std::printf("runs: %d\n", runs);
  std::printf("connectVerified (connect, host key, login):     median %7.2f ms\n", a);
  std::printf("connectVerified + exec true on a channel:       median %7.2f ms\n", b);
  std::printf("ssh -o BatchMode=yes ... true:                  median %7.2f ms\n", c);
  std::printf("ratio connectVerified / ssh: %.2f (goal <= 1.0)\n", a / c);
  std::printf("ratio connectVerified + exec / ssh: %.2f\n", b / c);
  return 0;
}
