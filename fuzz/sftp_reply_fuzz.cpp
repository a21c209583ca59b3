// One reply packet of an SFTP server (the input is the packet after its length field), parsed with
// no room for DATA, with a small read and with the largest packet the client takes.
#include "fuzz_target.hpp"
#include "src/sftp_wire.hpp"

#include <string>

namespace sftp = kv::sftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string packet(kvfuzz::text(data, size));
  uint8_t type = 0;
  uint32_t id = 0;
  const bool header = sftp::peekHeader(packet, type, id);
  for (uint32_t dataLimit : {uint32_t{0}, uint32_t{256}, kv::kSftpMaxPacketBytes}) {
    sftp::Reply r;
    if (sftp::parseReply(packet, dataLimit, r)) continue;
    kvfuzz::check(header && r.type == type && r.id == id, "a parsed reply has the header peekHeader read");
    switch (r.type) {
      case sftp::kStatus: {
        kvfuzz::check(r.message.size() <= sftp::kMaxStatusMessageBytes, "STATUS message is cut to its bound");
        kv::SftpError e = sftp::statusError("sftp fuzz", r);
        kvfuzz::check(!e.error.text().empty() && e.status == r.status, "a STATUS turns into an error with its code");
        break;
      }
      case sftp::kHandle:
        kvfuzz::check(r.handle.size() <= sftp::kMaxHandleBytes, "HANDLE is within its bound");
        break;
      case sftp::kData: {
        kvfuzz::check(r.dataLen <= dataLimit, "DATA is within the read's limit");
        kvfuzz::check(r.dataPos + r.dataLen <= r.packet.size(), "DATA lies inside its packet");
        const std::string copy(r.data());
        kvfuzz::check(copy.size() == r.dataLen, "DATA view has its length");
        break;
      }
      case sftp::kName:
        kvfuzz::check(r.names.size() * sftp::kMinNameEntryBytes <= size, "NAME entries fit in the packet");
        break;
      default:
        break;
    }
  }
  return 0;
}
