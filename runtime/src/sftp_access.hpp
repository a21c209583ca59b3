// The way every remote file action reaches the server: Server::withSFTP (declared with the
// Server, defined in sftp_access.cpp) runs one operation on a fresh SFTP channel of a session with
// fixed time limits; readRemote and atomicRemote are the reading and replacing steps that key
// installation, the file methods and the later transfer, archive and version stores share.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_engine.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class SftpClient;

// Reads a remote file, never more than limit + 1 bytes; FILE_TOO_LARGE beyond the limit.
Result<std::string> readRemote(SftpClient& c, const std::string& path, size_t limit, Deadline d);
// Replaces a remote file through a new temporary file in its folder, given the permission bits.
Err atomicRemote(SftpClient& c, const std::string& path, std::string_view content, uint32_t mode, Deadline d);

}  // namespace kv
