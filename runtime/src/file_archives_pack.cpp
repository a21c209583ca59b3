// packArchive: a remote folder into a local zip in the data folder, ready for one download.
//
// The walk lists each folder once, in the server's order, and joins the names itself (no
// REALPATH per entry), so the names budget of the bounded SFTP reader holds the whole walk; the
// folders it enters next are listed ahead while it reads files (PackListings). It descends only
// into entries that the listing reports as folders, and checks each folder again (LSTAT) before
// it lists it and after its entries are done, so a folder swapped for a link after
// its parent was listed is never entered, and one swapped while its files were read fails the
// pack: nothing read through a link is kept.
//
// The job's thread does the SFTP work and hands each file's bytes to the compressors, which
// deflate entries side by side and write them into the zip in walk order. A failure of the walk
// is weighed against the writes of the entries before it (settle), so the first failure in walk
// order is the one reported, as if every entry had been written before the walk went on.
#include "src/file_archives_pack.hpp"

#include "platform/private_fs.hpp"
#include "src/file_archive_zip_writer.hpp"
#include "src/file_archive_job.hpp"
#include "src/file_archives_pack_compress.hpp"
#include "src/file_archives_pack_listings.hpp"
#include "src/file_archives_pack_reads.hpp"
#include "src/file_archives_rules.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kv {
namespace {

// A new private zip in the data folder: ".kestrelvane-archive-" + a random decimal number + ".zip".
Result<TempFile> createLocalZip(const std::string& dataDir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = 0;
    randomBytes(&n, sizeof n);
    const std::string path =
        dataDir + "/" + std::string(kArchiveCachePrefix) + std::to_string(n) + std::string(kArchiveCacheSuffix);
    auto f = createPrivateFile(path);
    if (f) return TempFile{std::move(*f), path};
    if (::access(path.c_str(), F_OK) != 0) return f.error();
  }
  return Error::plain("cannot create an archive file in " + dataDir);
}

struct Pack {
  FileArchive& job;
  SftpClient& c;
  Deadline d;
  PackCompressors& out;
  PackReads& ahead;
  PackListings& listings;
  int64_t total = 0;
  size_t count = 0;

  // Where the reads ahead stand: the folders from the root down to the one whose entry is next in
  // the walk's order, each with the index of that entry. It goes on through every listing that is
  // in, so the files of the next folders are read while the walk takes those before them.
  struct Place {
    std::shared_ptr<PackListing> listing;
    PackFolderKey key;
    std::string dir;
    size_t next = 0;
  };
  std::vector<Place> places;

  static std::string pathIn(const std::string& dir, const SftpName& n) {
    return dir == "/" ? "/" + n.filename : dir + "/" + n.filename;
  }

  // Starts the reads of the files next in the walk's order while there is room for them; stops at
  // a folder whose listing is not in (the walk hands it over when it gets there) and at an entry
  // that fails the walk.
  void readAhead() {
    while (!places.empty()) {
      Place& p = places.back();
      const std::vector<SftpName>& names = p.listing->names;
      if (p.next == names.size()) {
        places.pop_back();
        if (!places.empty()) ++places.back().next;
        continue;
      }
      const SftpName& n = names[p.next];
      if (n.filename == "." || n.filename == "..") {
        ++p.next;
        continue;
      }
      if (n.attrs.isDir()) {
        PackFolderKey key = p.key;
        key.push_back(static_cast<uint32_t>(p.next));
        auto sub = listings.ready(key);
        if (!sub || sub->err) return;
        places.push_back(Place{std::move(sub), std::move(key), pathIn(p.dir, n), 0});
        continue;
      }
      if (!n.attrs.isRegular()) return;
      if (n.attrs.size <= PackReads::kMaxFileBytes) {
        if (!ahead.start(pathIn(p.dir, n), n.attrs)) return;
        p.listing->started[p.next] = true;
      }
      ++p.next;
    }
  }

  // The folder `dir` at `key`, listed (or, for the root, found) with the attributes `self`.
  Err walk(const std::string& dir, const std::string& prefix, const SftpAttrs& self, PackFolderKey& key) {
    const bool root = prefix.empty();
    std::shared_ptr<PackListing> listing = listings.take(key);
    if (listing->err) return listing->err;
    // The reads ahead wait at this folder when its listing was not in before.
    const bool stalledHere = key.empty() ? places.empty()
                                     : !places.empty() && places.back().key.size() + 1 == key.size() &&
                                           std::equal(key.begin(), key.end() - 1, places.back().key.begin()) &&
                                           places.back().next == key.back();
    if (stalledHere) places.push_back(Place{listing, key, dir, 0});
    readAhead();
    const std::vector<SftpName>& names = listing->names;
    for (size_t i = 0; i < names.size(); ++i) {
      const SftpName& n = names[i];
      if (auto err = job.stopTest()) return err;
      if (n.filename == "." || n.filename == "..") continue;
      const std::string full = pathIn(dir, n);
      const std::string rel = prefix.empty() ? n.filename : prefix + "/" + n.filename;
      if (auto err = safePackPath(rel)) return err;
      const SftpAttrs& a = n.attrs;
      if (!a.isDir() && !a.isRegular())
        return RPCError{code::UNSAFE_ARCHIVE_ENTRY, "Folders with symbolic links or special files cannot be archived",
                        std::nullopt};
      if (++count > kMaxArchiveEntries)
        return RPCError{code::ARCHIVE_ENTRIES, "Archive supports up to 10,000 entries", std::nullopt};
      if (a.isDir()) {
        if (auto err = out.folder(rel, a.mtime)) return err;
        job.setEntries(static_cast<int64_t>(count));
        key.push_back(static_cast<uint32_t>(i));
        Err err = walk(full, rel, a, key);
        key.pop_back();
        if (err) return err;
        continue;
      }
      readAhead();
      if (a.size > static_cast<uint64_t>(kMaxArchiveBytes - total))
        return RPCError{code::ARCHIVE_TOO_LARGE, "Folder content exceeds 1 GiB", std::nullopt};
      if (auto err = out.begin(rel, a.permissions, a.mtime)) return err;
      if (listing->started[i]) {
        PackRead f = ahead.take();
        if (f.path != full) return Error::plain("archive: read ahead out of order");
        if (f.err) return f.err;
        if (auto err = put(std::move(f.data))) return err;
      } else if (auto err = file(full, a)) {
        return err;
      }
      if (auto err = out.end()) return err;
      job.setEntries(static_cast<int64_t>(count));
    }
    // Swapped for a link while its entries were read: what was read may lie outside. The files
    // read ahead move on while the answer comes.
    return stillFolder(ahead.lstat(dir), self, root);
  }

  // The boundedArchiveWriter: the stop test and the content bound on every write into the zip.
  Err put(std::string piece) {
    if (auto err = job.stopTest()) return err;
    const auto n = static_cast<int64_t>(piece.size());
    if (total + n > kMaxArchiveBytes)
      return RPCError{code::ARCHIVE_TOO_LARGE, "Archive content exceeds 1 GiB", std::nullopt};
    if (auto err = out.add(std::move(piece))) return err;
    total += n;
    job.setBytes(total);
    return std::nullopt;
  }

  Err file(const std::string& path, const SftpAttrs& listed) {
    auto again = c.lstat(path, d);
    if (!again || !again->isRegular())
      return RPCError{code::UNSAFE_ARCHIVE_ENTRY, "A folder entry changed while archiving", std::nullopt};
    auto h = c.open(path, kSftpRead, SftpAttrs{}, d);
    if (!h) return h.error();
    ScopedHandle handle(c, *h);  // closed without waiting for the answer
    auto opened = c.fstat(*h, d);
    if (!opened || !sameAsListed(*opened, listed)) return fileChanged();
    uint64_t copied = 0;
    auto copy = c.readStream(*h, 0, listed.size + 1, [&](std::string_view piece) -> Err {
      if (auto err = put(std::string(piece))) return err;
      copied += piece.size();
      return std::nullopt;
    }, d);
    auto after = c.fstat(*h, d);
    if (!copy) return copy.error();
    if (!after || copied != listed.size || !sameAsListed(*after, listed)) return fileChanged();
    return std::nullopt;
  }
};

}  // namespace

Err packArchive(const std::string& dataDir, FileArchive& job, SftpClient& c, Deadline d) {
  auto own = c.lstat(job.source, d);
  if (!own) return own.error();
  if (!own->isDir() || own->isSymlink())
    return RPCError{code::UNSAFE_FILE, "Archive regular folders only; symbolic links are not followed", std::nullopt};
  auto root = c.realpath(job.source, d);
  if (!root) return root.error();
  // A swap for a link before the REALPATH would have resolved it: the source must still be the
  // folder checked above (the walk checks the resolved root itself before it lists it).
  if (auto err = stillFolder(c.lstat(job.source, d), *own, true)) return err;

  auto local = createLocalZip(dataDir);
  if (!local) return local.error();
  const std::string path = local->path;
  Err failure = [&]() -> Err {
    ArchiveLimitWriter out(local->fd.get());
    ZipWriter zip(out);
    std::atomic<uint64_t> held{0};  // the bytes of the reads ahead and of the compressors
    PackCompressors compressors(zip, held);
    PackReads ahead(c, held, d);
    PackListings listings(c, d, *root, *own);
    Pack pack{job, c, d, compressors, ahead, listings};
    PackFolderKey top;
    if (auto err = pack.walk(*root, "", *own, top)) {
      if (job.stopTest()) return err;
      if (auto before = compressors.settle()) return before;
      return err;
    }
    if (auto err = compressors.settle()) return err;
    if (auto err = zip.finish()) return err;
    if (::fsync(local->fd.get()) != 0) return sysError("flush " + path, errno);
    if (::close(local->fd.release()) != 0) return sysError("close " + path, errno);
    return job.stopTest();
  }();
  if (failure) {
    local->fd.reset();
    ::unlink(path.c_str());
    return failure;
  }
  std::lock_guard<std::mutex> lk(job.mu);
  job.local = path;
  return std::nullopt;
}

}  // namespace kv
