// cleanupArchiveCache: the zips of packs that an earlier run left in the data folder.
#include "src/file_archives_cache.hpp"

#include "src/file_archives_rules.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kv {

// Collects the matching names and closes the folder before deleting, so removal never disturbs the
// listing; the first error returns, leaving later names in place.
Err cleanupArchiveCache(const std::string& dataDir) {
  DIR* dir = ::opendir(dataDir.c_str());
  if (!dir) return sysError("open " + dataDir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only a zeroed errno tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (archiveCacheName(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved first, since closedir may overwrite errno.
  const int listErrno = errno;
  ::closedir(dir);
  if (listErrno != 0) return sysError("read " + dataDir, listErrno);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dataDir + "/" + name;
    struct stat st {};
    // lstat judges a link itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return sysError("stat " + path, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    // A file already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
  }
  return std::nullopt;
}

}  // namespace kv
