// Remote text files (files.list, files.read, files.write, files.cpp): folder listings and the
// text editor's reads and saves, each one operation of the short-lived SFTP access
// (sftp_access.hpp). A save replaces the file through a temporary in its folder, only when the
// file is still the revision that was read, and keeps the content it replaced as a saved version
// in the file workspace (file_history.hpp), under the workspace's lock.
//
#pragma once

#include "src/method_rows.hpp"

#include <cstddef>
#include <span>

namespace kv {

// A listing is held whole in memory and must fit the desktop's 16 MiB reply limit: a folder
// beyond this many entries, or whose encoded listing would reach this size, is refused.
inline constexpr size_t kMaxListingEntries = 100000;
inline constexpr size_t kMaxListingBytes = 15 * 1024 * 1024;

std::span<const MethodRow> fileMethods();  // files.list/read/write

}  // namespace kv
