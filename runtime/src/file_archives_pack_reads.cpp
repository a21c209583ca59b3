#include "src/file_archives_pack_reads.hpp"

#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>

namespace kv {
RPCError fileChanged() { return {code::ARCHIVE_CHANGED, "A file changed while archiving", std::nullopt}; }

bool sameAsListed(const SftpAttrs& a, const SftpAttrs& listed) {
  return a.isRegular() && a.size == listed.size && a.mtime == listed.mtime;
}

struct PackReads::File {
  enum class Stage { Lstat, Open, Reading, Done };
  struct Read {
    uint32_t id = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  std::string path;
  SftpAttrs listed;
  Stage stage = Stage::Lstat;
  uint32_t lstat = 0;
  uint32_t open = 0;
  std::optional<SftpHandle> handle;
  uint32_t opened = 0;  // FSTAT before the reads
  std::vector<Read> reads;
  uint32_t after = 0;  // FSTAT behind the reads
  size_t outstanding = 0;  // requests sent whose answers have not come
  PackRead result;

  std::vector<uint32_t*> pending() {
    std::vector<uint32_t*> ids{&lstat, &open, &opened, &after};
    for (auto& r : reads) ids.push_back(&r.id);
    return ids;
  }
};

PackReads::PackReads(SftpClient& c, std::atomic<uint64_t>& held, Deadline d)
    : c_(c), d_(d), maxFiles_(kMaxFiles), held_(held) {
  // Each file holds a handle for a while: leave the server room for the walk's own.
  const uint64_t handles = c_.limits().maxOpenHandles;
  if (handles > 0) maxFiles_ = static_cast<size_t>(std::clamp<uint64_t>(handles / 2, 1, kMaxFiles));
  c_.trackArrivals(true);
}

PackReads::~PackReads() {
  c_.trackArrivals(false);
  for (auto& f : files_) {
    held_ -= f->listed.size + 1;
    for (uint32_t* id : f->pending())
      if (*id != 0) c_.abandon(*id);
    if (f->handle) c_.closeLater(*f->handle);
  }
}

bool PackReads::start(const std::string& path, const SftpAttrs& listed) {
  if (listed.size > kMaxFileBytes || files_.size() >= maxFiles_) return false;
  const uint64_t need = listed.size + 1;
  if (!files_.empty() && held_ + need > kMaxBytes) return false;
  auto f = std::make_unique<File>();
  f->path = path;
  f->listed = listed;
  f->result.path = path;
  ask(*f, SftpClient::lstatRequest(path), &f->lstat);
  held_ += need;
  files_.push_back(std::move(f));
  return true;
}

void PackReads::step(File& f) {
  using Stage = File::Stage;
  auto done = [&](Err err) {
    f.result.err = std::move(err);
    f.stage = Stage::Done;
  };
  if (f.stage == Stage::Lstat) {
    if (f.lstat == 0 || !c_.answered(f.lstat)) return;  // 0: not sent yet
    auto again = c_.takeAttrs(std::exchange(f.lstat, 0), "sftp lstat " + f.path, d_);
    if (!again || !again->isRegular())
      return done(RPCError{code::UNSAFE_ARCHIVE_ENTRY, "A folder entry changed while archiving", std::nullopt});
    ask(f, SftpClient::openRequest(f.path, kSftpRead, SftpAttrs{}), &f.open);
    f.stage = Stage::Open;
    return;
  }
  if (f.stage == Stage::Open) {
    if (f.open == 0 || !c_.answered(f.open)) return;
    auto h = c_.takeHandle(std::exchange(f.open, 0), "sftp open " + f.path, d_);
    if (!h) return done(h.error());
    f.handle = *h;
    // FSTAT, READs up to the listed size, one READ of a byte beyond it (the end of the file is
    // expected there), FSTAT: the server answers a handle's requests in this order.
    ask(f, SftpClient::fstatRequest(*h), &f.opened);
    const uint32_t chunk = c_.readChunkBytes();
    const uint64_t size = f.listed.size;
    for (uint64_t at = 0; at < size;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, size - at));
      f.reads.push_back({0, at, n});
      at += n;
    }
    f.reads.push_back({0, size, 1});
    for (auto& r : f.reads) ask(f, c_.readRequest(*h, r.offset, r.length), &r.id);
    ask(f, SftpClient::fstatRequest(*h), &f.after);
    f.stage = Stage::Reading;
    return;
  }
  if (f.stage != Stage::Reading) return;
  if (f.after == 0) return;
  for (uint32_t* id : f.pending())
    if (*id != 0 && !c_.answered(*id)) return;
  auto opened = c_.takeAttrs(std::exchange(f.opened, 0), "sftp fstat", d_);
  std::string& data = f.result.data;
  data.reserve(static_cast<size_t>(f.listed.size));
  SftpErr copy;
  bool ended = false;  // the end of the file, or a short read: what is after it is read again
  for (auto& r : f.reads) {
    auto got = c_.takeData(std::exchange(r.id, 0), d_);
    if (ended || copy) continue;
    if (!got) {
      copy = got.failure();
    } else if (got->empty()) {
      ended = true;
    } else {
      data.append(*got);
      if (got->size() < r.length) ended = true;
    }
  }
  auto after = c_.takeAttrs(std::exchange(f.after, 0), "sftp fstat", d_);
  const uint64_t want = f.listed.size + 1;
  if (opened && sameAsListed(*opened, f.listed) && !copy && ended && data.size() < want &&
      data.size() < f.listed.size) {
    // A read came back short before the listed size: the rest is asked for in order, and the
    // attributes again behind it.
    auto more = c_.readStream(*f.handle, data.size(), want - data.size(), [&](std::string_view piece) -> Err {
      data.append(piece);
      return std::nullopt;
    }, d_);
    if (!more) copy = more.failure();
    after = c_.fstat(*f.handle, d_);
  }
  c_.closeLater(*f.handle);
  f.handle.reset();
  if (!opened || !sameAsListed(*opened, f.listed)) return done(fileChanged());
  if (copy) return done(copy->error);
  if (!after || data.size() != f.listed.size || !sameAsListed(*after, f.listed)) return done(fileChanged());
  done(std::nullopt);
}

void PackReads::ask(File& f, SftpClient::Request r, uint32_t* id) {
  out_.add(std::move(r), id);
  asked_.push_back({&f, id});
}

void PackReads::flush() {
  std::vector<std::pair<File*, uint32_t*>> asked = std::move(asked_);
  asked_.clear();
  if (auto err = out_.send(c_, d_)) return failAll(err->error);
  for (auto& [f, id] : asked) {
    waiting_[*id] = f;
    ++f->outstanding;
  }
}

// A file moves on once every answer it waits for has come: the client says which came since the
// last look, so a step never walks the files still waiting. What a step takes may bring in more
// answers meanwhile (a short read is read on in place); they are looked at before returning.
void PackReads::advance() {
  for (std::vector<uint32_t> came = c_.takeArrivals(); !came.empty(); came = c_.takeArrivals()) {
    for (uint32_t id : came) {
      auto it = waiting_.find(id);
      if (it == waiting_.end()) continue;  // a request of the caller's own, or given up
      File& f = *it->second;
      waiting_.erase(it);
      if (--f.outstanding == 0) step(f);
    }
  }
  flush();
}

void PackReads::failAll(const Error& e) {
  waiting_.clear();
  for (auto& f : files_) {
    if (f->stage == File::Stage::Done) continue;
    for (uint32_t* id : f->pending())
      if (*id != 0) c_.abandon(std::exchange(*id, 0));
    if (f->handle) c_.closeLater(*f->handle);
    f->handle.reset();
    f->outstanding = 0;
    f->result.err = e;
    f->stage = File::Stage::Done;
  }
}

PackRead PackReads::take() {
  File& f = *files_.front();
  flush();
  while (f.stage != File::Stage::Done) {
    advance();
    if (f.stage == File::Stage::Done) break;
    if (auto err = c_.pump(d_)) failAll(err->error);
  }
  PackRead r = std::move(f.result);
  held_ -= f.listed.size + 1;
  files_.pop_front();
  advance();  // what the later files' answers allow goes out before the caller works on this one
  return r;
}

SftpResult<SftpAttrs> PackReads::lstat(const std::string& path) {
  flush();
  auto ids = c_.sendBatch({SftpClient::lstatRequest(path)}, d_);
  if (!ids) return ids.failure();
  const uint32_t id = ids->front();
  while (!c_.answered(id)) {
    advance();
    if (c_.answered(id)) break;
    if (auto err = c_.pump(d_)) {
      failAll(err->error);
      break;
    }
  }
  return c_.takeAttrs(id, "sftp lstat " + path, d_);
}

}  // namespace kv
