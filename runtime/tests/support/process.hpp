// Test helpers: temporary folders, running programs, and a runtime started on its own socket.
#pragma once

#include "base/errors.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

// A fresh private folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a program to its end (killed at the timeout), feeding `input` on standard input.
ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               const std::string& input = "");

// A program running in the background, its output collected in files.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& logDir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Exit status (128 + signal when killed by one), or nullopt when still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string stderrText() const;
  std::string stdoutText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

std::string runtimeBinary();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The socket path of the user's runtime with a test suffix, unique to this process.
std::string testSocket(const std::string& tag);

// A runtime serving on its own socket and data folder.
class RuntimeProcess {
 public:
  // `binary` empty: the built runtime (runtimeBinary()).
  explicit RuntimeProcess(const std::string& dataDir, const std::string& socket = "", const std::string& binary = "");
  ~RuntimeProcess();
  const std::string& socket() const { return socket_; }
  const std::string& dataDir() const { return dataDir_; }
  Child& child() { return *child_; }
  // Waits until /health answers; false if the process ended or it took too long.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string socket_, dataDir_, logDir_;
  Child* child_ = nullptr;
};

// curl --unix-socket: returns the raw output of `curl -s -i` (status line, headers, body).
ProcResult curl(const std::string& socket, const std::vector<std::string>& args);

struct HttpAnswer {
  int status = 0;
  std::string headers;  // lower-cased header block
  std::string body;
};
// POST /rpc with the given actor header (empty: none) and body.
HttpAnswer rpc(const std::string& socket, const std::string& actor, const std::string& body,
               const std::vector<std::string>& extraHeaders = {});
HttpAnswer parseCurlOutput(const std::string& raw);
// The "result" member of an RPC reply body, or null when the reply has none.
kv::Json resultOf(const HttpAnswer& a);

}  // namespace kvtest
