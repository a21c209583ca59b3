// The client side of one SFTP conversation that touches every reply the client parses: the
// handshake with its limits, names, attributes, a directory listing, reads (one and pipelined),
// split writes, extended requests (statvfs's numbers too) and plain status calls. The sftp_client target runs it against
// the bytes of its input; the seed recorder runs it against OpenSSH's sftp-server.
#pragma once

#include "src/sftp_stream.hpp"

#include <memory>

namespace kvfuzz {

// Names the session uses, relative to the server's start folder.
inline constexpr const char* kSessionFile = "file.txt";
inline constexpr const char* kSessionLink = "link";

void runSftpSession(std::shared_ptr<kv::ByteStream> stream);

}  // namespace kvfuzz
