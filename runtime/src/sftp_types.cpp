/*
 * Tells a file's type from its POSIX mode bits and builds attribute sets whose flags mark just the
 * fields they fill, leaving the others zero and unmarked.
 */
#include "src/sftp_types.hpp"

#include <sys/stat.h>

namespace kv {

bool SftpAttrs::isDir() const { return has(kPermissions) && S_ISDIR(permissions); }
bool SftpAttrs::isRegular() const { return has(kPermissions) && S_ISREG(permissions); }
bool SftpAttrs::isSymlink() const { return has(kPermissions) && S_ISLNK(permissions); }

SftpAttrs SftpAttrs::withPermissions(uint32_t mode) {
  SftpAttrs a;
  a.flags = kPermissions;
  a.permissions = mode;
  return a;
}

SftpAttrs SftpAttrs::withSize(uint64_t size) {
  SftpAttrs a;
  a.flags = kSize;
  a.size = size;
  return a;
}

// One flag covers both times, so neither can be set without the other.
SftpAttrs SftpAttrs::withTimes(uint32_t atime, uint32_t mtime) {
  SftpAttrs a;
  a.flags = kTimes;
  a.atime = atime;
  a.mtime = mtime;
  return a;
}

SftpAttrs SftpAttrs::withOwner(uint32_t uid, uint32_t gid) {
  SftpAttrs a;
  a.flags = kUidGid;
  a.uid = uid;
  a.gid = gid;
  return a;
}

}  // namespace kv
