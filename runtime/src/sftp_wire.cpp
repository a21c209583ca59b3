/*
 * Turns requests and attributes into SFTP bytes, and server packets into the structs of the
 * header. On the way out, putAttrs appends attributes to a body and requestPacket puts the length,
 * type and id in front. On the way in, parseReply reads type and id and then picks a branch by
 * type, while parseVersion handles the VERSION packet, which has no id. One WireReader moves
 * forward through a packet, so the helpers must read in wire order. A parser that fails returns a
 * text and may leave its output partly filled.
 */
#include "src/sftp_wire.hpp"

#include "base/utf8_sequence.hpp"

#include <fmt/format.h>

namespace kv::sftp {

namespace {

constexpr uint32_t kKnownAttrFlags =
    SftpAttrs::kSize | SftpAttrs::kUidGid | SftpAttrs::kPermissions | SftpAttrs::kTimes | SftpAttrs::kExtended;

// Extension pairs: two strings each.
constexpr size_t kMinPairBytes = 8;

bool readPair(WireReader& r, std::pair<std::string, std::string>& out) {
  std::string_view a, b;
  // The views point into the packet, so the strings are copied before the packet can go away; on
  // failure `out` keeps its old value.
  if (!r.string(a) || !r.string(b)) return false;
  out = {std::string(a), std::string(b)};
  return true;
}

// The parts of the attribute list where reading does more than writing: unknown flag bits are
// refused, and a pair count is checked against what is left before room is made for it.
bool attrFlags(WireReader& r, uint32_t& flags) { return r.uint32(flags) && (flags & ~kKnownAttrFlags) == 0; }
bool attrFlags(WireWriter& w, uint32_t flags) { return w.uint32(flags); }

bool attrPairs(WireReader& r, std::vector<std::pair<std::string, std::string>>& pairs) {
  uint32_t count = 0;
  if (!r.count(count, kMinPairBytes)) return false;
  pairs.resize(count);
  for (auto& pair : pairs) {
    if (!readPair(r, pair)) return false;
  }
  return true;
}

bool attrPairs(WireWriter& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.uint32(static_cast<uint32_t>(pairs.size()));
  for (auto& [type, data] : pairs) {
    w.string(type);
    w.string(data);
  }
  // The result is there for the && chain in attrFields, where false would stop the remaining
  // fields.
  return true;
}

// The attribute fields in wire order, each present when its flag is set: the one list that both
// readAttrs (Wire = WireReader) and putAttrs (Wire = WireWriter, Attrs const) follow.
template <class Wire, class Attrs>
bool attrFields(Wire& w, Attrs& a) {
  // The flags must come first: when reading, this call fills a.flags, which the has() tests after
  // it depend on, and && keeps that order. With kSize and kPermissions set, the list is 4 bytes of
  // flags, 8 of size and 4 of permissions, 16 in all.
  return attrFlags(w, a.flags) &&
         (!a.has(SftpAttrs::kSize) || w.uint64(a.size)) &&
         (!a.has(SftpAttrs::kUidGid) || (w.uint32(a.uid) && w.uint32(a.gid))) &&
         (!a.has(SftpAttrs::kPermissions) || w.uint32(a.permissions)) &&
         (!a.has(SftpAttrs::kTimes) || (w.uint32(a.atime) && w.uint32(a.mtime))) &&
         (!a.has(SftpAttrs::kExtended) || attrPairs(w, a.extended));
}

std::optional<std::string> parseStatus(WireReader& r, Reply& out) {
  if (!r.uint32(out.status)) return "short STATUS reply";
  if (r.done()) return std::nullopt;  // some servers send the code alone
  std::string_view message, language;
  if (!r.string(message)) return "malformed STATUS message";
  // The language tag is read only to check its form and to move past it; otherwise parseReply
  // would count it as left-over bytes.
  if (!r.done() && !r.string(language)) return "malformed STATUS language tag";
  out.message = std::string(message.substr(0, kMaxStatusMessageBytes));
  return std::nullopt;
}

std::optional<std::string> parseNames(WireReader& r, Reply& out) {
  uint32_t count = 0;
  // Reads through a copy of the reader, so `r` still stands before the count for the next line.
  // That way a missing count and an impossible one give different errors.
  if (!WireReader(r).uint32(count)) return "short NAME reply";
  // Keeps the reserve below in proportion to the packet: with 100 bytes after the count, at 12
  // bytes or more per entry, 8 entries can fit and a count of 9 is refused.
  if (!r.count(count, kMinNameEntryBytes)) return fmt::format("NAME reply announces {} entries", count);
  out.names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view file, longname;
    SftpName n;
    if (!r.string(file) || !r.string(longname) || !readAttrs(r, n.attrs)) return "malformed NAME entry";
    n.filename = std::string(file);
    n.longname = std::string(longname);
    out.names.push_back(std::move(n));
  }
  return std::nullopt;
}

}  // namespace

std::string_view statusName(uint32_t status) {
  switch (status) {
    case kSftpOk: return "OK";
    case kSftpEof: return "End of file";
    case kSftpNoSuchFile: return "No such file";
    case kSftpPermissionDenied: return "Permission denied";
    case kSftpFailure: return "Failure";
    case kSftpBadMessage: return "Bad message";
    case kSftpNoConnection: return "No connection";
    case kSftpConnectionLost: return "Connection lost";
    case kSftpOpUnsupported: return "Operation unsupported";
    default: return "";
  }
}

SftpError statusError(std::string_view what, const Reply& r) {
  // Listings reach clients through the JSON rules, which put U+FFFD in place of bytes that are not
  // UTF-8; a path holding it that the server cannot find most likely came back from such a name.
  if (r.status == kSftpNoSuchFile && what.find(kReplacementUTF8) != std::string_view::npos)
    return {Error::plain(std::string(kNotUtf8NameMessage)), r.status};
  // Falls back in three steps: the server's message, the code's name, the bare number. With an
  // empty message, kSftpFailure gives "<what>: Failure", and a code that statusName does not know,
  // such as 42, gives "<what>: status 42".
  std::string text = r.message;
  if (text.empty()) text = statusName(r.status);
  if (text.empty()) text = fmt::format("status {}", r.status);
  return {Error::plain(fmt::format("{}: {}", what, text)), r.status};
}

void putAttrs(std::string& out, const SftpAttrs& a) {
  WireWriter w(out);
  attrFields(w, a);
}

bool readAttrs(WireReader& r, SftpAttrs& out) {
  // Clears what an earlier use left behind, so fields whose flag is not set hold their defaults.
  out = SftpAttrs{};
  return attrFields(r, out);
}

std::string requestPacket(uint8_t type, uint32_t id, std::string_view body) {
  std::string p;
  // 9 is 4 bytes of length, 1 of type and 4 of id. The length field does not count itself, hence 5
  // below: a body of 10 bytes gets the length 15 in a packet of 19 bytes.
  p.reserve(9 + body.size());
  putUint32(p, static_cast<uint32_t>(5 + body.size()));
  p.push_back(static_cast<char>(type));
  putUint32(p, id);
  p.append(body);
  return p;
}

std::optional<std::string> parseVersion(std::string_view packet, Version& out) {
  WireReader r(packet);
  uint8_t type = 0;
  if (!r.uint8(type) || type != kVersion) return fmt::format("expected VERSION, got packet type {}", type);
  if (!r.uint32(out.version)) return "short VERSION reply";
  // The pairs have no count in front, unlike those in attributes: they run to the end of the
  // packet. They are appended, so `out` should start out empty.
  while (!r.done()) {
    std::pair<std::string, std::string> ext;
    if (!readPair(r, ext)) return "malformed extension in VERSION reply";
    out.extensions.push_back(std::move(ext));
  }
  return std::nullopt;
}

bool peekHeader(std::string_view packet, uint8_t& type, uint32_t& id) {
  WireReader r(packet);
  return r.uint8(type) && r.uint32(id);
}

// Takes the packet by value so that a DATA reply can keep the buffer instead of copying its bytes.
// `out` should be a fresh Reply, since names are appended to it.
std::optional<std::string> parseReply(std::string packet, uint32_t dataLimit, Reply& out) {
  WireReader r(packet);
  if (!r.uint8(out.type) || !r.uint32(out.id)) return "short reply";
  std::optional<std::string> bad;
  std::string_view s;
  switch (out.type) {
    case kStatus:
      bad = parseStatus(r, out);
      break;
    case kHandle:
      if (!r.string(s) || s.size() > kMaxHandleBytes) return "malformed HANDLE reply";
      out.handle = std::string(s);
      break;
    case kData:
      if (!r.string(s)) return "malformed DATA reply";
      if (s.size() > dataLimit) return fmt::format("DATA reply of {} bytes for a read of {}", s.size(), dataLimit);
      // Stored as an offset because a view could dangle once the string is moved. After type, id
      // and the string's length it is 1 + 4 + 4 = 9.
      out.dataPos = static_cast<size_t>(s.data() - packet.data());
      out.dataLen = s.size();
      break;
    case kName:
      bad = parseNames(r, out);
      break;
    case kAttrs:
      if (!readAttrs(r, out.attrs)) return "malformed ATTRS reply";
      break;
    case kExtendedReply:
      out.extended = std::string(r.rest());
      // Everything after the id has been copied, so an empty reader lets the left-over check below
      // pass.
      r = WireReader({});
      break;
    default:
      return fmt::format("unknown reply type {}", out.type);
  }
  // Comes before the left-over check, because a parse that stopped early leaves bytes unread and
  // its own text says more.
  if (bad) return bad;
  if (!r.done()) return fmt::format("{} bytes left over in reply type {}", r.rest().size(), out.type);
  // The move comes last, as `r` reads from this buffer until here.
  if (out.type == kData) out.packet = std::move(packet);
  return std::nullopt;
}

}  // namespace kv::sftp
