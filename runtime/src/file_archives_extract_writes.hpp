// The writes of an extraction's smaller files, many files at a time on the job's one SFTP client:
// while the archive reader goes on to the next entries, the files before them are created, given
// their permission bits, filled and closed. Each file keeps the order of its own steps (exclusive
// OPEN, then FSETSTAT, the WRITEs and CLOSE on its handle), and their outcomes are taken in the
// order the files were started.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_client.hpp"
#include "src/sftp_types.hpp"
#include "src/ssh_engine.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace kv {

class ExtractWrites {
 public:
  // At most this many files, holding at most this many bytes, are under way at once.
  static constexpr size_t kMaxFiles = 64;
  static constexpr uint64_t kMaxBytes = 2 * 1024 * 1024;

  // `created` is told of every file the server created, as soon as its handle comes back.
  ExtractWrites(SftpClient& c, Deadline d, std::function<void(const std::string&)> created);
  // Waits for whatever is still under way (see settle).
  ~ExtractWrites();
  ExtractWrites(const ExtractWrites&) = delete;
  ExtractWrites& operator=(const ExtractWrites&) = delete;

  // Whether a file of `bytes` can start without waiting for the files before it.
  bool room(size_t bytes) const;
  // Starts creating `path` (mode `mode`) with `bytes` as its content.
  void start(const std::string& path, uint32_t mode, std::string bytes);
  // Waits until at most `limit` files are under way (and, with `bytes`, until a file of that size
  // has room). Returns the first failure of the files finished so far, in the order they started;
  // once there is one, it is returned for good.
  Err settle(size_t limit, size_t bytes = 0);
  // Whether a file still under way has this path.
  bool holds(const std::string& path) const { return paths_.count(path) != 0; }

 private:
  struct File;
  void advance();
  void step(File& f);
  void flush();
  void failAll(const Error& e);
  void finishFront();

  SftpClient& c_;
  Deadline d_;
  std::function<void(const std::string&)> created_;
  std::deque<std::unique_ptr<File>> files_;
  std::unordered_set<std::string> paths_;
  uint64_t bytes_ = 0;
  Err failed_;
  SftpClient::Batch out_;
};

}  // namespace kv
