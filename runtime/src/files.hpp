// SFTP steps shared by the file methods.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_engine.hpp"

#include <string>
#include <string_view>

namespace kv {

class SftpClient;

// Reads a remote file, never more than limit + 1 bytes; FILE_TOO_LARGE beyond the limit.
Result<std::string> readRemote(SftpClient& c, const std::string& path, size_t limit, Deadline d);
// Replaces a remote file through a new temporary file in its folder, given the permission bits.
Err atomicRemote(SftpClient& c, const std::string& path, std::string_view content, uint32_t mode, Deadline d);

}  // namespace kv
