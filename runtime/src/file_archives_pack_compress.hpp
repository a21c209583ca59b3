// The compressors of a pack: the files' bytes are deflated on a few threads of their own, one zip
// entry per thread at a time (entries are independent), while the job's thread goes on with the
// SFTP reads; the entries go into the zip strictly in the order they were given, by the job's
// thread alone (the zip writer is not shared).
//
// Memory: the content given and not yet deflated, and the deflated data not yet written, count
// toward the pack's one budget (`held`, shared with the reads ahead). Giving more bytes waits while
// the compressors hold kMaxBytes or more; while it waits, the job's thread writes what is finished
// and deflates a waiting piece itself.
//
// Failures: the first failure of a write into the zip, or of a deflate, in entry order, is kept;
// every later call returns it and nothing more is written. settle() writes everything given so far
// as far as it goes, so that a failure of the walk can be weighed against the writes that came
// before it in entry order.
#pragma once

#include "base/errors.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

class ZipWriter;

class PackCompressors {
 public:
  static constexpr unsigned kMaxThreads = 4;
  // Bytes the compressors may hold before giving more waits.
  static constexpr uint64_t kMaxBytes = 2 * 1024 * 1024;
  // Entries given and not yet written.
  static constexpr size_t kMaxEntries = 256;

  // `held` counts the bytes of the pack's budget; the compressors add theirs to it.
  PackCompressors(ZipWriter& zip, std::atomic<uint64_t>& held, unsigned threads = kMaxThreads);
  // Stops the threads; what is not written is dropped.
  ~PackCompressors();
  PackCompressors(const PackCompressors&) = delete;
  PackCompressors& operator=(const PackCompressors&) = delete;

  // A folder entry, written in its turn.
  Err folder(const std::string& name, uint32_t mtime);
  // A file entry: its content follows through add, then end.
  Err begin(const std::string& name, uint32_t mode, uint32_t mtime);
  Err add(std::string bytes);
  Err end();
  // Waits until every entry given is written (an entry not ended: its header and the data of what
  // was given). Returns the first failure.
  Err settle();

 private:
  struct Entry;
  void work();
  // Deflates one waiting piece on this thread; false when there was none. Takes `lk` (held).
  bool deflateOne(std::unique_lock<std::mutex>& lk);
  void queueWork(Entry& e);
  // Writes what is finished at the head of the queue; the caller holds `lk`. Whether anything
  // moved (the callers' conditions may have changed).
  bool writeReady(std::unique_lock<std::mutex>& lk);
  // Writes what is ready; when nothing was, deflates a waiting piece itself or waits for a
  // thread to finish one, and writes again. The caller looks at its condition again after it.
  void waitProgress(std::unique_lock<std::mutex>& lk);
  Err give(std::unique_ptr<Entry> e);

  ZipWriter& zip_;
  std::atomic<uint64_t>& held_;
  std::mutex mu_;
  std::condition_variable wake_;  // work to do, or stopping
  std::condition_variable done_;  // a piece was deflated
  std::deque<std::unique_ptr<Entry>> entries_;  // mu_: in entry order, not yet written
  std::deque<Entry*> work_;                     // mu_: entries with a piece to deflate, none busy
  uint64_t mine_ = 0;                           // mu_: this pool's part of held_
  Err failed_;                                  // mu_: the first failure, in entry order
  bool stopping_ = false;                       // mu_
  Entry* open_ = nullptr;                       // the job's thread: the entry being given
  std::vector<std::thread> threads_;
};

}  // namespace kv
