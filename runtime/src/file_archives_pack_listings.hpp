// The folder listings of a pack, asked for ahead of the walk: while the walk reads the files of
// one folder, a few threads of their own check (LSTAT) and list the folders that it enters next,
// nearest first. Each listing's subfolders are known once it is in, so the listings run ahead
// through the tree in the walk's order, a bounded number at a time. The walk takes a folder's
// listing when it reaches the folder; a failure of its check or of its listing is handed over
// then, so it counts where the folder stands in the walk.
#pragma once

#include "base/errors.hpp"
#include "src/sftp_client.hpp"
#include "src/sftp_types.hpp"
#include "src/ssh_engine.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// SFTP version 3 names no inode: the mode (type included), the owner and the modification time
// stand for a folder's identity. Its access time moves with every listing, its size with its names.
bool sameFolder(const SftpAttrs& a, const SftpAttrs& listed);
// UNSAFE_ARCHIVE_ENTRY "A folder entry changed while archiving".
RPCError folderChanged();
// A folder that is no longer a folder: the refusal of a link (or special file) where it stands.
RPCError notAFolder(bool root);
// Whether a folder is still the one whose attributes were `listed`, by the answer `now` to an LSTAT
// of it. The server's refusal (the folder is gone) is a change; a failure of the transport is
// returned as it is.
Err stillFolder(const SftpResult<SftpAttrs>& now, const SftpAttrs& listed, bool root);

// A folder's place in the walk: the indexes of its entry in each listing down from the root (the
// root's is empty). Keys in their order are the folders in the walk's order.
using PackFolderKey = std::vector<uint32_t>;

struct PackListing {
  Err err;  // the folder's check or listing failed
  std::vector<SftpName> names;
  // The job's thread alone, once the listing is in: the entries whose reads were started ahead.
  std::vector<bool> started;
};

class PackListings {
 public:
  static constexpr unsigned kThreads = 4;
  // Listings under way or waiting for the walk, at most: a few round trips of folders ahead.
  static constexpr size_t kMaxAhead = 32;

  // Starts with the root folder `root`, found with the attributes `self`.
  PackListings(SftpClient& c, Deadline d, const std::string& root, const SftpAttrs& self);
  // Stops the threads once their listings under way are in; what was not taken is dropped.
  ~PackListings();
  PackListings(const PackListings&) = delete;
  PackListings& operator=(const PackListings&) = delete;

  // The listing of the folder at `key`, a folder of a listing taken before (or the root): waits
  // for it, or lists it on this thread when no thread has begun it.
  std::shared_ptr<PackListing> take(const PackFolderKey& key);
  // The listing of the folder at `key` when it is in, without waiting; null before (or once taken).
  std::shared_ptr<PackListing> ready(const PackFolderKey& key);

 private:
  struct Folder {
    std::string path;
    SftpAttrs self;
    bool begun = false;
    bool done = false;
    std::shared_ptr<PackListing> listing;
  };
  void run();
  // Checks and lists the folder (begun by this caller) without the lock, then notes its
  // subfolders as folders to come.
  void list(std::unique_lock<std::mutex>& lk, const PackFolderKey& key);

  SftpClient& c_;
  const Deadline d_;
  std::mutex mu_;
  std::condition_variable work_;  // a folder to list, room, or stopping
  std::condition_variable done_;  // a listing is in
  bool stop_ = false;
  std::map<PackFolderKey, Folder> folders_;  // known and not taken yet
  std::set<PackFolderKey> todo_;             // of those, not begun
  size_t ahead_ = 0;                         // begun and not taken
  std::vector<std::thread> threads_;
};

}  // namespace kv
