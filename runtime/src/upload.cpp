// The rules of chunked uploads: their parameters, the name rule, the overwrite revision and the
// destination check.
#include "src/upload.hpp"

#include "base/byte_word.hpp"
#include "base/json.hpp"
#include "base/sha256_stream.hpp"
#include "base/utf8_sequence.hpp"
#include "src/sftp_client.hpp"
#include "src/vocabulary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

namespace kv {
namespace {

constexpr uint32_t kNewFileMode = 0644;

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The content of a JSON string literal that the reader has already checked. Plain ASCII without
// escapes is its own content; anything else is decoded by the reader, which also maps bytes that
// are not UTF-8 as it does everywhere.
Err jsonStringText(std::string literal, std::string& out) {
  const std::string_view inner = std::string_view(literal).substr(1, literal.size() - 2);
  // The bytes OR-ed a word at a time tell whether any lies above ASCII.
  uint64_t high = 0;
  size_t i = 0;
  for (uint64_t w; i + 8 <= inner.size(); i += 8) {
    std::memcpy(&w, inner.data() + i, 8);
    high |= w;
  }
  for (; i < inner.size(); ++i) high |= static_cast<unsigned char>(inner[i]);
  const bool plain = byte_word::high(high) == 0 && inner.find('\\') == std::string_view::npos;
  if (plain) {
    literal.pop_back();
    literal.erase(0, 1);
    out = std::move(literal);
    return std::nullopt;
  }
  auto value = parseJSON(literal);
  if (!value || !value->is_string()) return RPCError::invalidParams();
  out = std::move(value->get_ref<std::string&>());
  return std::nullopt;
}

}  // namespace

RPCError uploadChanged(const char* message) { return {code::UPLOAD_CHANGED, message, std::nullopt}; }

Err decodeUploadParams(std::string_view raw, UploadParams& out) {
  // The chunk's text is taken as it stands in the request and only unquoted here: a quarter MiB
  // of base64 is not built into a JSON value and copied out of it again.
  RawJSON data;
  Decoder d;
  d.field("sessionId", &out.sessionId)
      .field("uploadId", &out.uploadId)
      .field("path", &out.path)
      .field("name", &out.name)
      .field("size", &out.size)
      .field("offset", &out.offset)
      .field("data", &data)
      .field("overwriteRevision", &out.overwriteRevision);
  if (auto err = d.decode(raw)) return err;
  if (data.text.empty()) return std::nullopt;  // absent or null
  if (data.text.front() != '"') return RPCError::invalidParams();
  return jsonStringText(std::move(data.text), out.data);
}

Err uploadName(std::string_view name) {
  const RPCError bad{code::INVALID_UPLOAD_NAME,
                     "Choose a file name without slashes or line breaks (up to 255 UTF-8 bytes)", std::nullopt};
  if (name.empty() || name.size() > kMaxUploadNameBytes || name == "." || name == "..") return bad;
  for (size_t i = 0; i < name.size();) {
    const size_t n = utf8SequenceAt(name, i);
    if (n == 0) return bad;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return bad;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return bad;
    i += n;
  }
  return std::nullopt;
}

uint64_t revisionMode(uint32_t permissions) {
  uint64_t mode = permissions & 0777;
  if (permissions & S_ISUID) mode += 8388608;
  if (permissions & S_ISGID) mode += 4194304;
  if (permissions & S_ISVTX) mode += 1048576;
  return mode;
}

Result<std::string> uploadRevision(SftpClient& c, const std::string& path, const SftpAttrs& info, Deadline d) {
  auto h = c.open(path, kSftpRead, SftpAttrs{}, d);
  if (!h) return h.error();
  ScopedHandle handle(c, *h);
  Sha256Stream digest;
  digest.update(fmt::format("{}:{}:{}:{}:", baseName(path), info.size, uint64_t{info.mtime} * 1000000000,
                            revisionMode(info.permissions)));
  auto got = c.readStream(*h, 0, kMaxReplaceBytes + 1, [&](std::string_view piece) -> Err {
    digest.update(piece);
    return std::nullopt;
  }, d);
  if (!got) return got.error();
  if (*got != info.size || *got > kMaxReplaceBytes)
    return uploadChanged("The existing file changed while checking it. Retry with another name.");
  auto again = c.lstat(path, d);
  if (!again) return again.error();
  if (!again->isRegular() || again->size != info.size || again->mtime != info.mtime ||
      again->permissions != info.permissions)
    return uploadChanged("The existing file changed while checking it");
  return digest.hexDigest();
}

RPCError uploadConflict(const std::string& path, const SftpAttrs& info, const std::optional<std::string>& revision) {
  Json details = Json::object();
  details["path"] = path;
  details["name"] = baseName(path);
  details["size"] = info.size;
  details["modified"] = formatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(info.mtime)));
  details["canReplace"] = revision.has_value();
  if (revision) {
    details["revision"] = *revision;
  } else {
    details["reason"] = "Для замены файла больше 32 МиБ нужна отдельная проверка. Сохраните под другим именем.";
  }
  return {code::UPLOAD_CONFLICT, "A file with this name already exists or changed. Choose replace, another name, or skip.",
          std::move(details)};
}

Result<uint32_t> uploadDestination(SftpClient& c, const std::string& path, const std::string& approved, Deadline d) {
  auto attrs = c.lstat(path, d);
  if (!attrs) {
    if (!attrs.failure().noSuchFile()) return attrs.error();
    if (approved.empty()) return kNewFileMode;
    return uploadChanged("The approved file was removed. Choose another name and retry.");
  }
  if (!attrs->isRegular())
    return RPCError{code::UNSAFE_FILE,
                    "Uploading over folders, symbolic links, or special files is not supported. Choose another name.",
                    std::nullopt};
  if (attrs->size > kMaxReplaceBytes) return uploadConflict(path, *attrs, std::nullopt);
  auto current = uploadRevision(c, path, *attrs, d);
  if (!current) return current.error();
  if (!approved.empty() && approved == *current) return attrs->permissions & 0777;
  return uploadConflict(path, *attrs, *current);
}

}  // namespace kv
