// packArchive: a remote folder into a local zip in the data folder, ready for one download.
//
// The walk lists each folder once, in the server's order, and joins the names itself (no
// REALPATH per entry), so the names budget of the bounded SFTP reader holds the whole walk. It
// descends only into entries that the listing reports as folders, and checks each folder again
// (LSTAT) before it lists it and after its entries are done, so a folder swapped for a link after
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

// SFTP version 3 names no inode: the mode (type included), the owner and the modification time
// stand for a folder's identity. Its access time moves with every listing, its size with its names.
bool sameFolder(const SftpAttrs& a, const SftpAttrs& listed) {
  constexpr uint32_t kIdentity = SftpAttrs::kPermissions | SftpAttrs::kUidGid | SftpAttrs::kTimes;
  return a.isDir() && (a.flags & kIdentity) == (listed.flags & kIdentity) && a.permissions == listed.permissions &&
         a.uid == listed.uid && a.gid == listed.gid && a.mtime == listed.mtime;
}

RPCError folderChanged() {
  return {code::UNSAFE_ARCHIVE_ENTRY, "A folder entry changed while archiving", std::nullopt};
}

// A folder that is no longer a folder: the refusal of a link (or special file) where it stands.
RPCError notAFolder(bool root) {
  if (root) return {code::UNSAFE_FILE, "Archive regular folders only; symbolic links are not followed", std::nullopt};
  return {code::UNSAFE_ARCHIVE_ENTRY, "Folders with symbolic links or special files cannot be archived", std::nullopt};
}

// Whether `path` is still the folder whose attributes were `listed`. The server's refusal of the
// LSTAT (the folder is gone) is a change; a failure of the transport is returned as it is.
Err stillFolder(SftpClient& c, const std::string& path, const SftpAttrs& listed, bool root, Deadline d) {
  auto now = c.lstat(path, d);
  if (!now) return now.failure().status != 0 ? Err(folderChanged()) : Err(now.error());
  if (!now->isDir()) return notAFolder(root);
  if (!sameFolder(*now, listed)) return folderChanged();
  return std::nullopt;
}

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
  int64_t total = 0;
  size_t count = 0;

  // The folder `dir`, listed (or, for the root, found) with the attributes `self`.
  Err walk(const std::string& dir, const std::string& prefix, const SftpAttrs& self) {
    const bool root = prefix.empty();
    if (auto err = stillFolder(c, dir, self, root, d)) return err;
    auto listing = c.listDir(dir, d);
    if (!listing) return listing.error();
    const std::vector<SftpName>& names = *listing;
    // The server's "." is the folder that it opened.
    for (const SftpName& n : names)
      if (n.filename == "." && !sameFolder(n.attrs, self)) return n.attrs.isDir() ? folderChanged() : notAFolder(root);
    auto pathOf = [&](const SftpName& n) { return dir == "/" ? "/" + n.filename : dir + "/" + n.filename; };
    // The files of this folder are read ahead up to its next subfolder: the walk takes them in
    // this order before it goes down, so the reads of a subfolder have all the room.
    std::vector<bool> started(names.size(), false);
    size_t next = 0;
    auto readAhead = [&](size_t from) {
      for (next = std::max(next, from); next < names.size(); ++next) {
        const SftpName& n = names[next];
        if (n.filename == "." || n.filename == "..") continue;
        if (n.attrs.isDir()) break;
        if (!n.attrs.isRegular()) continue;
        if (n.attrs.size > PackReads::kMaxFileBytes) continue;
        if (!ahead.start(pathOf(n), n.attrs)) break;
        started[next] = true;
      }
    };
    for (size_t i = 0; i < names.size(); ++i) {
      const SftpName& n = names[i];
      if (auto err = job.stopTest()) return err;
      if (n.filename == "." || n.filename == "..") continue;
      const std::string full = pathOf(n);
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
        if (auto err = walk(full, rel, a)) return err;
        next = i + 1;
        continue;
      }
      readAhead(i);
      if (a.size > static_cast<uint64_t>(kMaxArchiveBytes - total))
        return RPCError{code::ARCHIVE_TOO_LARGE, "Folder content exceeds 1 GiB", std::nullopt};
      if (auto err = out.begin(rel, a.permissions, a.mtime)) return err;
      if (started[i]) {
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
    // Swapped for a link while its entries were read: what was read may lie outside.
    return stillFolder(c, dir, self, root, d);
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
  if (auto err = stillFolder(c, job.source, *own, true, d)) return err;

  auto local = createLocalZip(dataDir);
  if (!local) return local.error();
  const std::string path = local->path;
  Err failure = [&]() -> Err {
    ArchiveLimitWriter out(local->fd.get());
    ZipWriter zip(out);
    std::atomic<uint64_t> held{0};  // the bytes of the reads ahead and of the compressors
    PackCompressors compressors(zip, held);
    PackReads ahead(c, held, d);
    Pack pack{job, c, d, compressors, ahead};
    if (auto err = pack.walk(*root, "", *own)) {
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
