/*
 * Starts and supervises child processes for the tests, and talks to a runtime through the curl
 * program. run() collects a short command's output through pipes under a deadline, while Child
 * keeps a long-lived process whose output goes to files. RuntimeProcess builds on Child, and
 * waitReady() should succeed before rpc() is used, whose reply goes through curl() and
 * parseCurlOutput() to resultOf().
 */
#include "support/process.hpp"

#include "base/json.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/identity.hpp"

extern char** environ;

namespace kvtest {
namespace {

// The pointers lead into the strings of `argv`, which must outlive the result and stay unchanged.
// The null at the end is what exec needs to find the end of the list.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // This follows the shell's convention, so a child killed by SIGKILL (9) reports 137 and one
  // ended by SIGTERM (15) reports 143.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kvtest-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // The child keeps only the copies made at 0, 1 and 2, as dup2 clears the close-on-exec flag.
  // Without the flag it would also inherit the write end of its own input and never see that input
  // end.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid;
  auto args = cArgs(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends, or the output pipes would never report
  // their end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  ProcResult r;
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = std::string("spawn failed: ") + strerror(rc);
    return r;
  }
  // The input is written on a second thread, because a child that fills its output pipe before
  // reading its input would otherwise block both sides. Closing the descriptor is what ends the
  // child's input.
  std::thread writer([fd = inPipe[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  // One deadline covers the whole output, so a child that keeps printing does not extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The output read so far is kept. The kill lets the waitpid below return.
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with no data left may report only POLLHUP, and the read that then returns 0
      // is what retires it. poll skips entries whose descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  writer.join();
  r.status = decodeStatus(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::string& logDir) {
  // The counter is shared by all Child objects, so several can log into one folder without
  // overwriting each other. Files need no reader, so the child cannot block on a full pipe.
  static std::atomic<int> counter{0};
  int n = counter++;
  outPath_ = logDir + "/child-" + std::to_string(n) + ".out";
  errPath_ = logDir + "/child-" + std::to_string(n) + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = cArgs(argv);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
}

Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

void Child::signal(int sig) {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // after that.
  if (!status_) kill(pid_, sig);
}

// A limit of 0 makes one check without sleeping, which is how callers ask whether the child has
// ended. The status is kept because waitpid can deliver it only once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::stderrText() const { return readFile(errPath_); }
std::string Child::stdoutText() const { return readFile(outPath_); }

std::string runtimeBinary() { return std::string(KV_BINARY_DIR) + "/bin/kestrelvane-runtime"; }

// A file that cannot be opened reads as "", and callers polling for a file rely on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string testSocket(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The pid separates test processes running side by side, the counter the sockets within one: tag
  // "rt" in process 4321 can end in "-t4321-rt0".
  return *kv::defaultEndpoint() + "-t" + std::to_string(getpid()) + "-" + tag + std::to_string(counter++);
}

RuntimeProcess::RuntimeProcess(const std::string& dataDir, const std::string& socket, const std::string& binary)
    : socket_(socket.empty() ? testSocket("rt") : socket), dataDir_(dataDir), logDir_(dataDir + "-logs") {
  mkdir(logDir_.c_str(), 0700);
  child_ = new Child({binary.empty() ? runtimeBinary() : binary, "serve", "--socket", socket_, "--data-dir", dataDir_},
                     logDir_);
}

RuntimeProcess::~RuntimeProcess() {
  child_->signal(SIGTERM);
  if (!child_->wait(std::chrono::seconds(10))) child_->signal(SIGKILL);
  // The child must be gone before its log folder is removed. Deleting it also reaps a process that
  // needed SIGKILL.
  delete child_;
  std::error_code ec;
  std::filesystem::remove_all(logDir_, ec);
}

bool RuntimeProcess::waitReady(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A runtime that has exited cannot become ready, so this fails at once. A health request
    // already under way may run past `limit`, as curl has a limit of its own.
    if (child_->wait(std::chrono::milliseconds(0))) return false;
    auto r = run({"curl", "-s", "-m", "2", "--unix-socket", socket_, "http://l/health"}, std::chrono::seconds(5));
    if (r.status == 0 && r.out.find("\"ok\":true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ProcResult curl(const std::string& socket, const std::vector<std::string>& args) {
  // The -i option puts the response headers into the output, where parseCurlOutput expects them.
  std::vector<std::string> argv = {"curl", "-s", "-i", "-m", "60", "--unix-socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, std::chrono::seconds(90));
}

HttpAnswer parseCurlOutput(const std::string& raw) {
  HttpAnswer a;
  size_t pos = 0;
  // Skip interim answers such as "100 Continue".
  for (;;) {
    size_t end = raw.find("\r\n\r\n", pos);
    // With no complete header block, as when curl could not connect, the answer keeps its default
    // values.
    if (end == std::string::npos) return a;
    std::string head = raw.substr(pos, end - pos);
    pos = end + 4;
    if (head.rfind("HTTP/1.1 100", 0) == 0) continue;
    // The status code starts at index 9, after "HTTP/1.1 ", and atoi stops at the space behind it.
    if (head.size() > 12) a.status = std::atoi(head.c_str() + 9);
    // Header values are lowered along with the names, so tests must compare both in lower case.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers = head;
    break;
  }
  a.body = raw.substr(pos);
  return a;
}

HttpAnswer rpc(const std::string& socket, const std::string& actor, const std::string& body,
               const std::vector<std::string>& extraHeaders) {
  TempDir tmp;
  std::string bodyFile = tmp / "body";
  writeFile(bodyFile, body);
  // Passing the body as a file keeps every byte, including NULs and newlines, and avoids the
  // length limit of an argument.
  std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + bodyFile};
  if (!actor.empty()) args.insert(args.end(), {"-H", "X-Pelkin-Actor: " + actor});
  for (const auto& h : extraHeaders) args.insert(args.end(), {"-H", h});
  args.push_back("http://l/rpc");
  return parseCurlOutput(curl(socket, args).out);
}

kv::Json resultOf(const HttpAnswer& a) {
  auto j = kv::parseJSON(a.body);
  // An error reply and a body that is not JSON both give null here.
  return j && j->contains("result") ? (*j)["result"] : kv::Json();
}

}  // namespace kvtest
