#include "src/file_archives_extract_writes.hpp"

#include "src/sftp_client.hpp"

#include <algorithm>

namespace kv {

struct ExtractWrites::File {
  enum class Stage { Open, Writing, Done };
  std::string path;
  uint32_t mode = 0;
  std::string bytes;
  Stage stage = Stage::Open;
  uint32_t open = 0;
  uint32_t setstat = 0;
  std::vector<uint32_t> writes;
  uint32_t close = 0;
  Err err;

  std::vector<uint32_t*> pending() {
    std::vector<uint32_t*> ids{&open, &setstat, &close};
    for (auto& w : writes) ids.push_back(&w);
    return ids;
  }
};

ExtractWrites::ExtractWrites(SftpClient& c, Deadline d, std::function<void(const std::string&)> created)
    : c_(c), d_(d), created_(std::move(created)) {}

ExtractWrites::~ExtractWrites() { settle(0); }

bool ExtractWrites::room(size_t bytes) const {
  if (files_.empty()) return true;
  return files_.size() < kMaxFiles && bytes_ + bytes <= kMaxBytes;
}

void ExtractWrites::start(const std::string& path, uint32_t mode, std::string bytes) {
  auto f = std::make_unique<File>();
  f->path = path;
  f->mode = mode;
  f->bytes = std::move(bytes);
  out_.add(SftpClient::openRequest(path, kSftpWrite | kSftpCreate | kSftpExclusive,
                                    SftpAttrs::withPermissions(mode)),
           &f->open);
  bytes_ += f->bytes.size();
  paths_.insert(path);
  files_.push_back(std::move(f));
  flush();
}

void ExtractWrites::step(File& f) {
  using Stage = File::Stage;
  if (f.stage == Stage::Open) {
    if (f.open == 0 || !c_.answered(f.open)) return;  // 0: not sent yet
    auto h = c_.takeHandle(std::exchange(f.open, 0), "sftp open " + f.path, d_);
    if (!h) {
      f.err = h.error();
      f.stage = Stage::Done;
      return;
    }
    created_(f.path);
    // FSETSTAT, the WRITEs and CLOSE go out together: the server takes a handle's requests in
    // order, and the handle is closed whatever the others answer.
    out_.add(SftpClient::fsetstatRequest(*h, SftpAttrs::withPermissions(f.mode)), &f.setstat);
    const size_t chunk = c_.writeChunkBytes(*h);
    f.writes.resize((f.bytes.size() + chunk - 1) / chunk);
    for (size_t i = 0, at = 0; at < f.bytes.size(); ++i, at += chunk) {
      const std::string_view piece = std::string_view(f.bytes).substr(at, chunk);
      out_.add(SftpClient::writeRequest(*h, at, piece), &f.writes[i]);
    }
    out_.add(SftpClient::closeRequest(*h), &f.close);
    f.stage = Stage::Writing;
    return;
  }
  if (f.stage != Stage::Writing) return;
  if (f.close == 0) return;
  for (uint32_t* id : f.pending())
    if (*id != 0 && !c_.answered(*id)) return;
  if (auto err = c_.takeStatus(std::exchange(f.setstat, 0), "sftp fsetstat", d_)) f.err = err->error;
  for (auto& w : f.writes)
    if (auto err = c_.takeStatus(std::exchange(w, 0), "sftp write", d_); err && !f.err) f.err = err->error;
  if (auto err = c_.takeStatus(std::exchange(f.close, 0), "sftp close", d_); err && !f.err) f.err = err->error;
  f.stage = Stage::Done;
}

void ExtractWrites::flush() {
  if (auto err = out_.send(c_, d_)) failAll(err->error);
}

void ExtractWrites::advance() {
  for (auto& f : files_) step(*f);
  flush();
  while (!files_.empty() && files_.front()->stage == File::Stage::Done) finishFront();
}

void ExtractWrites::finishFront() {
  File& f = *files_.front();
  if (f.err && !failed_) failed_ = f.err;
  bytes_ -= f.bytes.size();
  paths_.erase(f.path);
  files_.pop_front();
}

// The client failed under the requests: nothing more comes back. A file whose OPEN went
// unanswered is not noted as created (its name may be another's); should it exist, the new
// folder cannot be removed and the job says that files may be left.
void ExtractWrites::failAll(const Error& e) {
  for (auto& f : files_) {
    if (f->stage == File::Stage::Done) continue;
    for (uint32_t* id : f->pending())
      if (*id != 0) c_.abandon(std::exchange(*id, 0));
    f->err = e;
    f->stage = File::Stage::Done;
  }
}

Err ExtractWrites::settle(size_t limit, size_t bytes) {
  flush();
  advance();
  while (files_.size() > limit || (bytes > 0 && !room(bytes))) {
    if (auto err = c_.pump(d_)) failAll(err->error);
    advance();
  }
  return failed_;
}

}  // namespace kv
