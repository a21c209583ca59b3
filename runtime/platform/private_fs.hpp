// Private storage: folders 0700 and files 0600 owned by the user, links refused, atomic replace,
// and the data-folder lock.
#pragma once

#include "platform/checked.hpp"
#include "platform/fd.hpp"
#include "platform/mapped_file.hpp"
#include "base/errors.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace kv {

inline constexpr const char* kSymlinkMessage = "private storage must not be a symbolic link";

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
// Which step of replacePrivateFile failed. kNotReplaced: creating, writing, flushing, closing or
// renaming the temporary; the file is as it was and the temporary is gone. kFolderSync: the new
// file is in place, but its folder could not be flushed.
enum class ReplaceCheck { kNone, kNotReplaced, kFolderSync };
using ReplaceResult = Checked<std::monostate, ReplaceCheck>;
// The one atomic private-file write: a new temporary beside `path` (createExclusiveTemp with
// `tempPrefix`, mode 0600), written with exactly these bytes, fsynced and closed, renamed over
// `path`, then the folder fsynced. Texts: createExclusiveTemp's, "write <temp>: …",
// "sync <temp>: …", "close <temp>: …", "rename <temp> <path>: …", "sync <folder>: …".
ReplaceResult replacePrivateFile(const std::string& path, std::string_view bytes, const std::string& tempPrefix);
// Deletes a file by renaming it away to ".retired-<n>" first.
Err RemoveFile(const std::string& path);

struct TempFile {
  UniqueFd fd;
  std::string path;
};
// Creates a new empty private file (createPrivateFile) in `dir`, named prefix + ten random digits.
Result<TempFile> createExclusiveTemp(const std::string& dir, const std::string& prefix);

// Creates a new file exclusively, never through a link, mode 0600 and protected (protectPath as a
// file). An existing file or link of that name is an error ("create <path>: File exists"); nothing
// is left behind on failure.
Result<UniqueFd> createPrivateFile(const std::string& path);

// Writes every byte, retrying short writes and EINTR. Returns 0, or the errno of the failed write.
int writeAll(int fd, std::string_view bytes);

// Which rule a whole-file read broke.
// kSystem: the open failed for another reason; kRead: the file was open and reading it failed.
enum class FileCheck { kNone, kMissing, kLink, kNotRegular, kOtherOwner, kTooLarge, kSystem, kRead };

struct FileReadRule {
  size_t limitBytes = 0;     // the most the file may hold
  bool followLinks = false;  // only files the user chose (private keys) are read through links
  bool checkOwner = true;    // the file must belong to the effective user
};

// Reads a whole regular local file of at most `rule.limitBytes` bytes. The content is gathered
// in one buffer whose outgrown copies are wiped, and the buffer is wiped on failure, so a secret
// read this way leaves no stray copy. Default texts by check: kMissing, kSystem and kRead the
// system's error ("open <path>: …", "read <path>: …"), kLink kSymlinkMessage, kNotRegular "not a regular
// local file", kOtherOwner "private storage must belong to the current user", kTooLarge
// "<path> is larger than <limit> bytes".
Checked<std::string, FileCheck> readLocalFile(const std::string& path, const FileReadRule& rule);
// The same checks and texts, the content mapped read-only instead of read (for large files that
// hold no secret: nothing is copied, and nothing is left to wipe). The file's size when it was
// opened is what is mapped. The mapping follows the file: the caller must be done with the view
// before anything may shorten the file in place (files replaced by rename keep their mapped copy).
Checked<MappedFile, FileCheck> mapLocalFile(const std::string& path, const FileReadRule& rule);

// Folder part of a path ("/a/b" -> "/a", "/a" -> "/").
std::string parentDir(const std::string& path);

}  // namespace kv
