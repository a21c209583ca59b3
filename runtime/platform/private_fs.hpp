// Private storage: folders 0700 and files 0600 owned by the user, links refused, atomic replace,
// and the data-folder lock.
#pragma once

#include "platform/fd.hpp"
#include "base/errors.hpp"

#include <string>

namespace kv {

inline constexpr const char* kReparseMessage = "private storage must not be a reparse point";

// Creates the folder and its missing ancestors privately; makes an existing folder private again.
Err EnsurePrivateDir(const std::string& path);
// Makes an existing file or folder private; refuses a link or an object of the other kind.
Err protectPath(const std::string& path, bool folder);
// protectPath of an open file, as a file.
Err ProtectFile(int fd);
// Opens a local regular file for reading; `refuseLinks` refuses a symbolic link itself.
Result<UniqueFd> OpenRegular(const std::string& path, bool refuseLinks);
// Claims the data folder for this process: an exclusive lock on "runtime.lock", held while the
// returned file stays open.
Result<UniqueFd> LockDataDir(const std::string& dir);
// Renames source onto target atomically, then flushes the target's folder.
Err ReplaceFile(const std::string& source, const std::string& target);
// Deletes a file by renaming it away to ".retired-<n>" first.
Err RemoveFile(const std::string& path);

struct TempFile {
  UniqueFd fd;
  std::string path;
};
// Creates a new empty file exclusively in `dir`, named prefix + random decimal number, mode 0600.
Result<TempFile> createExclusiveTemp(const std::string& dir, const std::string& prefix);

// Folder part of a path ("/a/b" -> "/a", "/a" -> "/").
std::string parentDir(const std::string& path);

}  // namespace kv
