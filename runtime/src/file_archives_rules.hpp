// The name and path rules of archive jobs, shared by the job's life, its pack and its extract.
#pragma once

#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace kv {

// The job name given, or the one derived from the source; INVALID_ARCHIVE_NAME when it breaks
// the file name rule, or a pack name without ".zip".
Result<std::string> archiveJobName(const std::string& action, const std::string& source, const std::string& given);

// An entry path as both works accept it: leading "./" and one trailing "/" removed, relative,
// valid UTF-8, no "\", ":", control characters, empty, "." or ".." elements; 4,096 bytes, 64
// elements of 255 bytes at most. UNSAFE_ARCHIVE_ENTRY otherwise.
Result<std::string> safeArchivePath(std::string_view path);
// The rule for the relative path of an entry that a pack found: it must pass `safeArchivePath`
// unchanged. The refusal "Archive contains an unsafe path" names the path (as `visibleBytes`
// shows it), so that one odd name among many can be found.
Err safePackPath(std::string_view path);

// Whether a data-folder entry name is a pack's zip that start-up removes.
bool archiveCacheName(std::string_view name);

}  // namespace kv
