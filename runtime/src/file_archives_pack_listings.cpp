/*
 * Walks a remote folder tree ahead of its consumer: threads recheck a folder, list it and register
 * its subfolders as new work. The constructor seeds the root, run() picks the earliest pending
 * key, and list() does the round trips and publishes the result. take() hands a listing over,
 * listing the folder itself if no thread has begun it, and frees a slot for the threads. One mutex
 * guards the folder map, the pending set and the slot count.
 */
#include "src/file_archives_pack_listings.hpp"

#include "src/vocabulary.hpp"

namespace kv {

bool sameFolder(const SftpAttrs& a, const SftpAttrs& listed) {
  // An attribute group present in only one of the two answers counts as a change.
  constexpr uint32_t kIdentity = SftpAttrs::kPermissions | SftpAttrs::kUidGid | SftpAttrs::kTimes;
  return a.isDir() && (a.flags & kIdentity) == (listed.flags & kIdentity) && a.permissions == listed.permissions &&
         a.uid == listed.uid && a.gid == listed.gid && a.mtime == listed.mtime;
}

RPCError folderChanged() {
  return {code::UNSAFE_ARCHIVE_ENTRY, "A folder entry changed while archiving", std::nullopt};
}

RPCError notAFolder(bool root) {
  if (root) return {code::UNSAFE_FILE, "Archive regular folders only; symbolic links are not followed", std::nullopt};
  return {code::UNSAFE_ARCHIVE_ENTRY, "Folders with symbolic links or special files cannot be archived", std::nullopt};
}

Err stillFolder(const SftpResult<SftpAttrs>& now, const SftpAttrs& listed, bool root) {
  if (!now) return now.failure().status != 0 ? Err(folderChanged()) : Err(now.error());
  if (!now->isDir()) return notAFolder(root);
  if (!sameFolder(*now, listed)) return folderChanged();
  return std::nullopt;
}

PackListings::PackListings(SftpClient& c, Deadline d, const std::string& root, const SftpAttrs& self)
    : c_(c), d_(d) {
  // Seeded before any thread exists, so no lock is needed here.
  folders_[{}] = Folder{root, self};
  todo_.insert({});
  for (unsigned i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
}

PackListings::~PackListings() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void PackListings::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || (!todo_.empty() && ahead_ < kMaxAhead); });
    if (stop_) return;
    // Keys compare lexicographically, so {2,5}, inside folder {2}, is listed before its sibling
    // {3}.
    const PackFolderKey key = *todo_.begin();
    todo_.erase(todo_.begin());
    ++ahead_;
    list(lk, key);
  }
}

void PackListings::list(std::unique_lock<std::mutex>& lk, const PackFolderKey& key) {
  Folder& f = folders_.at(key);  // stays until taken, and the walk takes it only once it is done
  f.begun = true;
  const std::string path = f.path;
  const SftpAttrs self = f.self;
  // Other threads may insert into folders_ during the round trips; std::map keeps `f` valid
  // through that.
  lk.unlock();
  auto listing = std::make_shared<PackListing>();
  PackListing& got = *listing;
  got.err = stillFolder(c_.lstat(path, d_), self, key.empty());
  if (!got.err) {
    auto names = c_.listDir(path, d_);
    if (names) got.names = std::move(*names);
    else got.err = names.error();
  }
  // The server's "." is the folder that it opened.
  for (const SftpName& n : got.names)
    if (!got.err && n.filename == "." && !sameFolder(n.attrs, self))
      got.err = n.attrs.isDir() ? Err(folderChanged()) : Err(notAFolder(key.empty()));
  lk.lock();
  if (!got.err) {
    // Subfolders are registered under the same lock that sets `done`, so a walk that has this
    // listing can find each of them. The index counts skipped names too: for ".", "..", "a" under
    // key {1}, folder "a" gets {1,2}.
    for (size_t i = 0; i < got.names.size(); ++i) {
      const SftpName& n = got.names[i];
      if (!n.attrs.isDir() || n.filename == "." || n.filename == "..") continue;
      PackFolderKey child = key;
      child.push_back(static_cast<uint32_t>(i));
      folders_[child] = Folder{path == "/" ? "/" + n.filename : path + "/" + n.filename, n.attrs};
      todo_.insert(std::move(child));
    }
  }
  got.started.assign(got.names.size(), false);
  f.listing = std::move(listing);
  f.done = true;
  done_.notify_all();
  work_.notify_all();
}

std::shared_ptr<PackListing> PackListings::take(const PackFolderKey& key) {
  std::unique_lock<std::mutex> lk(mu_);
  auto it = folders_.find(key);
  if (it == folders_.end())
    return std::make_shared<PackListing>(PackListing{Error::plain("archive: a folder was taken out of walk order"), {}, {}});
  // This ignores kMaxAhead on purpose: with all slots held by later folders, waiting for room here
  // would never end, as only take() frees one.
  if (!it->second.begun) {
    todo_.erase(key);
    ++ahead_;
    list(lk, key);
  }
  done_.wait(lk, [&] { return it->second.done; });
  std::shared_ptr<PackListing> r = std::move(it->second.listing);
  folders_.erase(it);
  --ahead_;
  work_.notify_all();
  return r;
}

std::shared_ptr<PackListing> PackListings::ready(const PackFolderKey& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = folders_.find(key);
  if (it == folders_.end() || !it->second.done) return nullptr;
  return it->second.listing;
}

}  // namespace kv
