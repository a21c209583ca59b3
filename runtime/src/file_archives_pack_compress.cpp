#include "src/file_archives_pack_compress.hpp"

#include "src/file_archive_zip_deflate.hpp"
#include "src/file_archive_zip_writer.hpp"

#include <system_error>
#include <utility>

namespace kv {

struct PackCompressors::Entry {
  std::string name;
  uint32_t mode = 0, mtime = 0;
  bool folder = false;
  // mu_:
  std::deque<std::string> input;  // given, not yet deflated
  bool ended = false;             // all content given
  bool busy = false;              // a thread deflates a piece of it
  bool queued = false;            // in work_
  bool finished = false;          // deflated to its end, or failed (err)
  std::string output;             // deflated, not yet written
  Err err;
  uint32_t crc = 0;
  uint64_t size = 0;
  // The thread that holds `busy`; dropped at the end (zlib's state is large).
  std::unique_ptr<ZipDeflater> deflater = std::make_unique<ZipDeflater>();
  // The job's thread:
  bool started = false;  // header written

  bool hasWork() const { return !finished && (!input.empty() || ended); }
};

PackCompressors::PackCompressors(ZipWriter& zip, std::atomic<uint64_t>& held, unsigned threads)
    : zip_(zip), held_(held) {
  // Without any thread the job's thread deflates everything itself, while it waits.
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

PackCompressors::~PackCompressors() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  held_ -= mine_;
}

void PackCompressors::work() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_)
    if (!deflateOne(lk)) wake_.wait(lk);
}

bool PackCompressors::deflateOne(std::unique_lock<std::mutex>& lk) {
  if (work_.empty() || failed_ || stopping_) return false;
  Entry& e = *work_.front();
  work_.pop_front();
  e.queued = false;
  e.busy = true;
  std::deque<std::string> pieces;
  pieces.swap(e.input);
  const bool last = e.ended;
  lk.unlock();
  std::string out;
  Err err;
  uint64_t taken = 0;
  for (const std::string& p : pieces) {
    taken += p.size();
    if (!err) err = e.deflater->add(p, out);
  }
  if (!err && last) err = e.deflater->finish(out);
  if (err || last) {
    e.crc = e.deflater->crc();
    e.size = e.deflater->size();
    e.deflater.reset();
  }
  pieces.clear();
  lk.lock();
  mine_ = mine_ - taken + out.size();
  held_ += out.size();
  held_ -= taken;
  if (e.output.empty()) e.output.swap(out);
  else e.output += out;
  e.busy = false;
  if (err) e.err = std::move(err);
  if (e.err || last) e.finished = true;
  queueWork(e);
  done_.notify_all();
  return true;
}

void PackCompressors::queueWork(Entry& e) {
  if (e.busy || e.queued || !e.hasWork()) return;
  e.queued = true;
  work_.push_back(&e);
  wake_.notify_one();
}

bool PackCompressors::writeReady(std::unique_lock<std::mutex>& lk) {
  bool moved = false;  // something written, an entry done or a failure kept
  while (!failed_ && !entries_.empty()) {
    Entry& e = *entries_.front();
    if (!e.started) {
      e.started = true;
      moved = true;
      lk.unlock();
      Err err = e.folder ? zip_.addFolder(e.name, e.mtime) : zip_.beginFile(e.name, e.mode, e.mtime);
      lk.lock();
      if (err) failed_ = std::move(err);
      continue;
    }
    if (!e.output.empty()) {
      std::string out;
      out.swap(e.output);
      moved = true;
      lk.unlock();
      Err err = zip_.writeDeflated(out);
      lk.lock();
      mine_ -= out.size();
      held_ -= out.size();
      if (err) failed_ = std::move(err);
      continue;
    }
    if (!e.folder) {
      if (!e.finished) break;  // more of it to come
      moved = true;
      if (e.err) {
        failed_ = e.err;
        continue;
      }
      lk.unlock();
      Err err = zip_.endFile(e.crc, e.size);
      lk.lock();
      if (err) {
        failed_ = std::move(err);
        continue;
      }
    }
    moved = true;
    entries_.pop_front();
  }
  if (failed_) {
    // Nothing more is written: what waits to be deflated is dropped.
    for (Entry* w : work_) w->queued = false;
    work_.clear();
  }
  return moved;
}

void PackCompressors::waitProgress(std::unique_lock<std::mutex>& lk) {
  // The caller's condition may hold once something is written: it looks again first.
  if (writeReady(lk) || failed_) return;
  if (!deflateOne(lk)) done_.wait(lk);
  writeReady(lk);
}

Err PackCompressors::give(std::unique_ptr<Entry> e) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!failed_ && entries_.size() >= kMaxEntries) waitProgress(lk);
  if (failed_) return failed_;
  Entry* p = e.get();
  entries_.push_back(std::move(e));
  if (!p->folder) open_ = p;
  writeReady(lk);
  return failed_;
}

Err PackCompressors::folder(const std::string& name, uint32_t mtime) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->mtime = mtime;
  e->folder = true;
  e->finished = true;
  e->deflater.reset();
  return give(std::move(e));
}

Err PackCompressors::begin(const std::string& name, uint32_t mode, uint32_t mtime) {
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->mode = mode;
  e->mtime = mtime;
  return give(std::move(e));
}

Err PackCompressors::add(std::string bytes) {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t n = bytes.size();
  while (!failed_ && mine_ > 0 && mine_ + n > kMaxBytes) waitProgress(lk);
  if (failed_ || n == 0) return failed_;
  mine_ += n;
  held_ += n;
  open_->input.push_back(std::move(bytes));
  queueWork(*open_);
  return failed_;
}

Err PackCompressors::end() {
  std::unique_lock<std::mutex> lk(mu_);
  if (open_ != nullptr) {
    open_->ended = true;
    queueWork(*open_);
    open_ = nullptr;
  }
  writeReady(lk);
  return failed_;
}

Err PackCompressors::settle() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    writeReady(lk);
    if (failed_ || entries_.empty()) return failed_;
    const Entry& head = *entries_.front();
    // The entry still being given: what was given of it is written.
    if (&head == open_ && !head.busy && head.input.empty() && head.output.empty()) return failed_;
    waitProgress(lk);
  }
}

}  // namespace kv
