// extractArchive: a remote .zip, .tar.gz or .tgz into a new private folder beside it.
//
// The entries go into a hidden working folder beside the archive (".kestrelvane-" and a random
// id), which the extraction itself made; the commit renames it to the chosen name, which RENAME
// never replaces. Until then nothing under the chosen name exists, so a process stopped part-way
// leaves only the hidden folder, never one that looks finished; the folder is recorded in the data
// folder before it is made, and the next extraction or session to that server removes it. Everything is created below the
// working folder with exclusive creation and one mkdir per folder, so nothing is written through
// a link or over an existing name. Every path it creates is noted, and every way out before the
// commit removes them again.
#include "src/file_archives_extract.hpp"

#include "src/file_archive_formats.hpp"
#include "src/file_archive_tar_reader.hpp"
#include "src/file_archive_zip_reader.hpp"
#include "src/file_archive_job.hpp"
#include "src/file_archives_extract_writes.hpp"
#include "src/file_archives_rules.hpp"
#include "src/remote_leftovers.hpp"
#include "src/remote_paths.hpp"
#include "src/sftp_access.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <set>
#include <vector>

namespace kv {
namespace {

constexpr size_t kWriteChunkBytes = 256 * 1024;
// Entries up to this size are read from the archive into memory and written to the server many
// at a time (ExtractWrites); larger ones are copied from the archive reader straight into the
// remote file.
constexpr int64_t kSmallEntryBytes = 1024 * 1024;
constexpr size_t kReadAheadBytes = 1024 * 1024;
constexpr const char* kCleanupWarning =
    "Часть файлов могла остаться в новой папке после сбоя связи. Проверьте её перед повтором.";

bool endsWithLower(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// The remote archive through its open handle.
class RemoteArchive final : public ArchiveSource {
 public:
  RemoteArchive(SftpClient& c, const SftpHandle& h, uint64_t size, Deadline d) : c_(c), h_(h), size_(size), d_(d) {}

  Err readAt(uint64_t offset, char* buf, size_t n) override {
    if (offset > size_ || n > size_ - offset) return Error::plain("archive: read past its end");
    auto got = c_.readAt(h_, offset, buf, n, d_);
    if (!got) return got.error();
    if (*got != n) return Error::plain("archive: unexpected end of file");
    return std::nullopt;
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == buf_.size()) {
      if (next_ >= size_) return size_t{0};
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(kReadAheadBytes, size_ - next_)));
      auto got = c_.readAt(h_, next_, buf_.data(), buf_.size(), d_);
      if (!got) return got.error();
      if (*got == 0) return Error::plain("archive: unexpected end of file");
      buf_.resize(*got);
      next_ += *got;
      pos_ = 0;
    }
    const size_t k = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  SftpClient& c_;
  const SftpHandle& h_;
  uint64_t size_;
  Deadline d_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t next_ = 0;
};

// Below this much room for the login, a failed write is taken for a full file system.
constexpr uint64_t kLowRoomBytes = 1024 * 1024;
// Leftovers named in the failure at most.
constexpr size_t kNamedLeftovers = 3;

// Whether the file system of `dir` has (almost) no room left for the login; false when the server
// cannot tell.
bool outOfRoom(SftpClient& c, const std::string& dir, Deadline d) {
  auto fs = c.statvfs(dir, d);
  return fs && fs->availableBytes() < kLowRoomBytes;
}

// The failure of an extraction that found no room while working folders of earlier runs, which it
// could not remove, take room on that server: it names them.
RPCError noRoom(const std::vector<std::string>& leftovers) {
  std::string names;
  for (size_t i = 0; i < leftovers.size() && i < kNamedLeftovers; ++i) names += (i ? ", " : "") + leftovers[i];
  if (leftovers.size() > kNamedLeftovers) names += ", …";
  return {code::ARCHIVE_FAILED,
          "No room left on the server; an interrupted extraction left " + names +
              ", which could not be removed: remove it and try again",
          std::nullopt};
}

RPCError unsafe(const char* message) { return {code::UNSAFE_ARCHIVE_ENTRY, message, std::nullopt}; }
RPCError conflict() {
  return {code::ARCHIVE_CONFLICT, "Extraction requires a new folder; choose another name", std::nullopt};
}

// Whether something, of any kind, has this name; an answer that is not "no such file" counts.
bool taken(SftpClient& c, const std::string& path, Deadline d) {
  auto there = c.lstat(path, d);
  return there || !there.failure().noSuchFile();
}

}  // namespace

// The state of one extraction, on the job's task.
struct Extraction {
  FileArchive& a;
  SftpClient& c;
  std::string root;
  Deadline d;
  std::vector<Created> created;
  std::set<std::string> dirs;
  std::set<std::string> seen;
  int64_t total = 0;
  size_t count = 0;
  size_t paths = 0;  // created or being created: folders that entries imply count too
  ExtractWrites writing;

  Extraction(FileArchive& job, SftpClient& client, std::string r, Deadline deadline)
      : a(job), c(client), root(std::move(r)), d(deadline),
        writing(client, deadline, [this](const std::string& path) { noteCreated(path, false); }) {}

  Err reserve() {
    if (paths >= kMaxArchiveEntries)
      return RPCError{code::ARCHIVE_ENTRIES, "Archive supports up to 10,000 entries", std::nullopt};
    ++paths;
    return std::nullopt;
  }
  void noteCreated(const std::string& path, bool folder) { created.push_back({path, folder}); }
  Err settle(size_t limit) { return writing.settle(limit); }

  Err directory(const std::string& rel) {
    if (rel.empty() || rel == ".") return std::nullopt;
    for (size_t from = 0;;) {
      const size_t slash = rel.find('/', from);
      const std::string part = rel.substr(0, slash);
      if (!dirs.count(part)) {
        const std::string path = root + "/" + part;
        if (auto err = reserve()) return err;
        // A file still being written may hold this name: it must exist before the folder is tried.
        if (writing.holds(path))
          if (auto err = settle(0)) return err;
        if (c.mkdir(path, SftpAttrs::withPermissions(0700), d)) return unsafe("Archive paths collide or were modified");
        noteCreated(path, true);
        if (auto err = c.setstat(path, SftpAttrs::withPermissions(0700), d)) return err->error;
        dirs.insert(part);
      }
      if (slash == std::string::npos) return std::nullopt;
      from = slash + 1;
    }
  }

  Err entry(const ArchiveEntry& e, ArchiveData& data) {
    if (auto err = a.stopTest()) return err;
    if (e.folder && (e.name == "." || e.name == "./") && e.size == 0) return std::nullopt;
    auto rel = safeArchivePath(e.name);
    if (!rel) return rel.error();
    if (++count > kMaxArchiveEntries)
      return RPCError{code::ARCHIVE_ENTRIES, "Archive supports up to 10,000 entries", std::nullopt};
    // A file over a folder made before is a collision even when the folder was an entry of its own.
    if (!e.folder && dirs.count(*rel)) return unsafe("File and directory paths collide");
    if (!seen.insert(*rel).second) return unsafe("Archive contains duplicate paths");
    if (e.size < 0 || e.size > kMaxArchiveBytes - total)
      return RPCError{code::ARCHIVE_TOO_LARGE, "Expanded archive content exceeds 1 GiB", std::nullopt};
    if (e.folder) {
      if (e.size != 0) return unsafe("Invalid archive directory");
      if (auto err = directory(*rel)) return err;
    } else {
      const size_t slash = rel->rfind('/');
      if (slash != std::string::npos)
        if (auto err = directory(rel->substr(0, slash))) return err;
      if (auto err = file(root + "/" + *rel, e, data)) return err;
    }
    a.setEntries(static_cast<int64_t>(count));
    return std::nullopt;
  }

  Err file(const std::string& path, const ArchiveEntry& e, ArchiveData& data) {
    if (auto err = reserve()) return err;
    const uint32_t mode = 0600 | (e.mode & 0100);
    if (e.size <= kSmallEntryBytes) return small(path, mode, e, data);
    return create(path, mode, [&](const SftpHandle& h) { return copy(h, e, data); });
  }

  // Creates the file exclusively, notes it, sets its permission bits, fills it and closes it; the
  // first failure of those steps.
  Err create(const std::string& path, uint32_t mode, const std::function<Err(const SftpHandle&)>& fill) {
    auto h = c.open(path, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttrs::withPermissions(mode), d);
    if (!h) return h.error();
    noteCreated(path, false);
    ScopedHandle handle(c, *h);
    Err failure;
    if (auto err = c.fsetstat(*h, SftpAttrs::withPermissions(mode), d)) failure = err->error;
    if (!failure) failure = fill(*h);
    if (auto err = handle.close(d); err && !failure) failure = err->error;
    return failure;
  }

  // A small entry: its bytes (at most size + 1) read here, written by a writer of its own.
  Err small(const std::string& path, uint32_t mode, const ArchiveEntry& e, ArchiveData& data) {
    std::string bytes(static_cast<size_t>(e.size) + 1, '\0');
    size_t have = 0;
    while (have < bytes.size()) {
      auto got = data.read(bytes.data() + have, bytes.size() - have);
      if (!got) return got.error();
      if (*got == 0) break;
      have += *got;
    }
    if (have != static_cast<size_t>(e.size))
      return RPCError{code::INVALID_ARCHIVE, "Archive entry size is incorrect", std::nullopt};
    bytes.resize(have);
    if (auto err = a.stopTest()) return err;
    if (total + e.size > kMaxArchiveBytes)
      return RPCError{code::ARCHIVE_TOO_LARGE, "Archive content exceeds 1 GiB", std::nullopt};
    if (auto err = writing.settle(ExtractWrites::kMaxFiles - 1, bytes.size())) return err;
    total += e.size;
    a.setBytes(total);
    writing.start(path, mode, std::move(bytes));
    return std::nullopt;
  }

  // At most size + 1 bytes through the boundedArchiveWriter: the stop test and the content bound
  // on every write.
  Err copy(const SftpHandle& h, const ArchiveEntry& e, ArchiveData& data) {
    const uint64_t want = static_cast<uint64_t>(e.size) + 1;
    uint64_t copied = 0;
    std::string buf(static_cast<size_t>(std::min<uint64_t>(kWriteChunkBytes, want)), '\0');
    while (copied < want) {
      // Fill the buffer, then write it in one pipelined call.
      size_t have = 0;
      const size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - copied));
      bool end = false;
      while (have < room) {
        auto got = data.read(buf.data() + have, room - have);
        if (!got) return got.error();
        if (*got == 0) {
          end = true;
          break;
        }
        have += *got;
      }
      if (have > 0) {
        if (auto err = a.stopTest()) return err;
        if (total + static_cast<int64_t>(have) > kMaxArchiveBytes)
          return RPCError{code::ARCHIVE_TOO_LARGE, "Archive content exceeds 1 GiB", std::nullopt};
        if (auto err = c.write(h, copied, std::string_view(buf.data(), have), d)) return err->error;
        total += static_cast<int64_t>(have);
        copied += have;
        a.setBytes(total);
      }
      if (end) break;
    }
    if (copied != static_cast<uint64_t>(e.size))
      return RPCError{code::INVALID_ARCHIVE, "Archive entry size is incorrect", std::nullopt};
    return std::nullopt;
  }

};

Err extractArchive(const TaskStarter& startTask, RemoteLeftoverRecord& record, const std::string& dataDir, FileArchive& job,
                   SftpClient& c, Deadline d) {
  auto own = c.lstat(job.source, d);
  if (!own) return own.error();
  if (!own->isRegular()) return RPCError{code::UNSAFE_FILE, "Extract regular archive files only", std::nullopt};
  if (own->size > static_cast<uint64_t>(kMaxArchiveBytes))
    return RPCError{code::ARCHIVE_TOO_LARGE, "Archive exceeds 1 GiB", std::nullopt};
  auto resolved = c.realpath(job.source, d);
  if (!resolved) return resolved.error();
  const bool zip = endsWithLower(*resolved, ".zip");
  if (!zip && !endsWithLower(*resolved, ".tar.gz") && !endsWithLower(*resolved, ".tgz"))
    return RPCError{code::ARCHIVE_FORMAT, "Supported archives: .zip, .tar.gz and .tgz", std::nullopt};
  const std::string target = joinRemote(remoteDir(*resolved), job.name);
  const std::string root = joinRemote(remoteDir(*resolved), ".kestrelvane-" + newID(""));

  auto h = c.open(*resolved, kSftpRead, SftpAttrs{}, d);
  if (!h) return h.error();
  ScopedHandle handle(c, *h);
  auto opened = c.fstat(*h, d);
  if (!opened) return opened.error();
  const auto same = [&](const SftpAttrs& a) { return a.isRegular() && a.size == own->size && a.mtime == own->mtime; };
  if (!same(*opened)) return RPCError{code::ARCHIVE_CHANGED, "Archive changed before extraction", std::nullopt};
  // Working folders that a killed run left on this server go first: they may hold the room this
  // extraction needs.
  const std::string login = sftpLogin(*job.session);
  const std::vector<std::string> stuck = sweepRemoteLeftovers(record, dataDir, login, c, d);
  if (taken(c, target, d)) return conflict();
  if (auto err = noteRemoteLeftover(record, dataDir, login, root)) return err;
  if (auto err = c.mkdir(root, SftpAttrs::withPermissions(0700), d)) {
    // A refusal made nothing; a request left unanswered may still have made the folder.
    releaseRemoteLeftover(record, dataDir, login, root, err->status != kSftpOk);
    return conflict();
  }

  Extraction x(job, c, root, d);
  bool committed = false;
  Err failure = [&]() -> Err {
    if (auto err = c.setstat(root, SftpAttrs::withPermissions(0700), d)) return err->error;
    RemoteArchive source(c, *h, opened->size, d);
    const ArchiveEntrySink sink = [&](const ArchiveEntry& e, ArchiveData& data) { return x.entry(e, data); };
    if (auto err = zip ? readZip(source, opened->size, sink) : readTarGz(source, sink)) {
      // Files before the entry that failed may still be under way: the first failure in the
      // archive's order is the one reported.
      if (auto earlier = x.settle(0)) return earlier;
      return err;
    }
    if (auto err = x.settle(0)) return err;
    auto after = c.fstat(*h, d);
    if (!after || !same(*after))
      return RPCError{code::ARCHIVE_CHANGED, "Archive changed while extracting", std::nullopt};
    if (auto err = job.stopTest()) return err;
    // The commit: a stop after this point no longer matters. A name taken meanwhile stays as it is.
    if (auto moved = c.rename(root, target, d)) {
      if (c.lstat(target, d)) return conflict();
      return moved->error;
    }
    std::lock_guard<std::mutex> lk(job.mu);
    committed = true;
    job.destination = target;
    job.state = "completed";
    return std::nullopt;
  }();
  if (committed) {
    releaseRemoteLeftover(record, dataDir, login, root, true);
    return std::nullopt;
  }

  x.settle(0);
  // Out of room while earlier working folders still hold room there: the failure names them.
  if (failure && !failure->rpc() && !stuck.empty() && outOfRoom(c, remoteDir(*resolved), d)) failure = noRoom(stuck);
  const std::vector<Created> created = x.created;
  bool removed = removeCreated(c, created, root, d);
  if (!removed) {
    // The job's client is gone (typically a stop closed it): once more on a fresh channel.
    auto again = withSFTP(startTask, job.session, [created, root](SftpClient& fresh, Deadline limit,
                                                                    RemoteTemporaries&) -> Result<Json> {
      if (!removeCreated(fresh, created, root, limit)) return Error::plain("archive clean-up incomplete");
      return Json::object();
    });
    removed = again.ok();
    if (!removed) {
      std::lock_guard<std::mutex> lk(job.mu);
      job.destination = root;
      job.warning = kCleanupWarning;
    }
  }
  // A folder that is still there stays recorded: the next extraction or session removes it.
  releaseRemoteLeftover(record, dataDir, login, root, removed);
  return failure;
}

}  // namespace kv
