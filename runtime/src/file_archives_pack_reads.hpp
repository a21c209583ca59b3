// The reads of a pack's smaller files, many files at a time on the job's one SFTP client: while
// the walk takes one file, the attributes, open and reads of the files after it are already asked
// for. Each file keeps the order of its own checks (LSTAT, then OPEN only for a regular file, then
// FSTAT, the reads and FSTAT again), and the walk takes the files in the order it started them.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_client.hpp"
#include "src/sftp_types.hpp"
#include "src/ssh_engine.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

// ARCHIVE_CHANGED "A file changed while archiving".
RPCError fileChanged();
// Whether the attributes of an open file are those that the listing gave: a regular file of the
// same size and modification time.
bool sameAsListed(const SftpAttrs& a, const SftpAttrs& listed);

// One file read in full: the first failure of its checks (in their order), or its bytes.
struct PackRead {
  std::string path;
  Err err;
  std::string data;
};

class PackReads {
 public:
  // At most this many files are under way at once, and a file is started only while the pack's
  // budget (`held`: these reads and the compressors' bytes) stays within this many bytes. Each
  // file under way costs the walk a round trip only once per this many files, so small files
  // go at several hundred a round trip; each holds a handle on the server for a while, which
  // leaves room for the server's own below the usual limit of 1,024 open files (a server that
  // states its limit gets half of it at most).
  static constexpr size_t kMaxFiles = 512;
  static constexpr uint64_t kMaxBytes = 4 * 1024 * 1024;
  // Larger files are streamed by the caller into the zip.
  static constexpr uint64_t kMaxFileBytes = 1024 * 1024;

  PackReads(SftpClient& c, std::atomic<uint64_t>& held, Deadline d);
  // Gives up whatever is still under way (open handles are closed without waiting).
  ~PackReads();
  PackReads(const PackReads&) = delete;
  PackReads& operator=(const PackReads&) = delete;

  // Starts the file when there is room for it; false when there is none (or it is too large).
  bool start(const std::string& path, const SftpAttrs& listed);
  // Waits for the oldest file started and hands it over.
  PackRead take();
  // An LSTAT of the caller's own, sent behind what is under way; the files move on while its
  // answer comes.
  SftpResult<SftpAttrs> lstat(const std::string& path);
  bool empty() const { return files_.empty(); }

 private:
  struct File;
  // Moves on the files whose answers came, as far as they allow, without waiting, and sends what
  // follows.
  void advance();
  void step(File& f);
  // A request of the file's, sent with the next flush.
  void ask(File& f, SftpClient::Request r, uint32_t* id);
  void flush();
  void failAll(const Error& e);

  SftpClient& c_;
  Deadline d_;
  size_t maxFiles_;
  std::deque<std::unique_ptr<File>> files_;
  std::atomic<uint64_t>& held_;  // this reader's part: listed size + 1 of each file under way
  // Requests to send in one write, and where each one's id goes; the file of each.
  SftpClient::Batch out_;
  std::vector<std::pair<File*, uint32_t*>> asked_;
  // The file of each request sent and not answered yet.
  std::unordered_map<uint32_t, File*> waiting_;
};

}  // namespace kv
