// The wire form of SFTP version 3: packet types, attributes, request packets and the parse of
// every reply the client accepts. Each parse step checks what is left before it takes anything.
#pragma once

#include "src/sftp_types.hpp"
#include "src/ssh_wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sftp {

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

inline constexpr uint32_t kProtocolVersion = 3;
// SFTP version 3 handles are at most 256 bytes.
inline constexpr size_t kMaxHandleBytes = 256;
// Status messages longer than this are cut; they end up in error texts.
inline constexpr size_t kMaxStatusMessageBytes = 512;
// A NAME entry takes at least two string lengths and the attribute flags.
inline constexpr size_t kMinNameEntryBytes = 12;

void putAttrs(std::string& out, const SftpAttrs& a);
// False when the attributes are cut short or carry flags that SFTP version 3 does not define.
bool readAttrs(WireReader& r, SftpAttrs& out);

// uint32 length, type, uint32 id, body.
std::string requestPacket(uint8_t type, uint32_t id, std::string_view body);

// The VERSION reply: the version and the extension pairs in the server's order.
struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
// `packet` is everything after the length field. Returns what is wrong, or nothing.
std::optional<std::string> parseVersion(std::string_view packet, Version& out);

// One reply; which fields hold something depends on the type.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t status = 0;        // STATUS
  std::string message;        // STATUS, cut to kMaxStatusMessageBytes
  std::string handle;         // HANDLE
  std::string packet;         // DATA: the whole packet; the data is packet[dataPos, dataPos + dataLen)
  size_t dataPos = 0;
  size_t dataLen = 0;
  SftpAttrs attrs;            // ATTRS
  std::vector<SftpName> names;  // NAME
  std::string extended;       // EXTENDED_REPLY: the bytes after the id

  std::string_view data() const { return std::string_view(packet).substr(dataPos, dataLen); }
};

// Reads the type and request id of a packet (everything after the length field).
bool peekHeader(std::string_view packet, uint8_t& type, uint32_t& id);
// Parses a reply packet of a known type; a DATA reply longer than `dataLimit` is malformed.
// Returns what is wrong, or nothing.
std::optional<std::string> parseReply(std::string packet, uint32_t dataLimit, Reply& out);

// The English name of a status code; empty for codes that SFTP version 3 does not define.
std::string_view statusName(uint32_t status);
inline constexpr std::string_view kNotUtf8NameMessage =
    "The file name on the server is not valid UTF-8; rename it on the server";
// "<op>: <the server's message>" (or the code's name when the message is empty), with the code.
// `op` names the request's paths; NO_SUCH_FILE for a path holding U+FFFD gives kNotUtf8NameMessage
// instead.
SftpError statusError(std::string_view op, const Reply& r);

}  // namespace kv::sftp
