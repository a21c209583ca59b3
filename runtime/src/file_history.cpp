#include "src/file_history.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/remote_paths.hpp"
#include "src/validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace kv {
namespace {

// What a saved version costs beyond its own text: the indentation of its first line, the comma
// and line break around it, with room to spare.
constexpr size_t kVersionFrameBytes = 12;
// The versions stand at depth two of the file: each of their lines after the first is indented by
// four spaces more than when the version is encoded alone.
constexpr size_t kVersionDepthIndent = 4;

RPCError invalidStore(const char* message) { return {code::INVALID_FILE_HISTORY, message, std::nullopt}; }

// The longest prefix of valid UTF-8 text of at most `limit` bytes that ends between characters.
std::string_view cutAtCharacter(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool validPin(const FilePin& p) {
  return validProjectID(p.connectionId) && validWorkspacePath(p.path) && p.label.size() <= kMaxPinLabelBytes &&
         isValidUTF8(p.label);
}

bool validVersion(const FileVersion& v) {
  return validProjectID(v.id) && validProjectID(v.connectionId) && validWorkspacePath(v.path) &&
         v.content.size() <= kMaxVersionBytes && textFile(v.content) && !sensitivePath(v.path) &&
         !secretContent(v.content) && v.revision == revision(v.content) &&
         v.size == static_cast<int64_t>(v.content.size());
}

// Decodes the first JSON value of the text as a store; members it does not know are ignored.
// The versions' content moves out of the parsed document instead of being copied.
Err decodeStore(std::string_view text, FileWorkspaceStore& out) {
  auto doc = parseFirstJSON(text);
  if (!doc) return RPCError::invalidParams();
  FilePin pin;
  Decoder pinFields;
  pinFields.field("connectionId", &pin.connectionId)
      .field("path", &pin.path)
      .field("label", &pin.label)
      .field("isDir", &pin.isDir);
  FileVersion version;
  const Json* content = nullptr;  // inside *doc, which this function owns
  Decoder versionFields;
  versionFields.field("id", &version.id)
      .field("connectionId", &version.connectionId)
      .field("endpoint", &version.endpoint)
      .field("path", &version.path)
      .field("revision", &version.revision)
      .field("createdAt", &version.createdAt)
      .field("size", &version.size)
      .custom("content", [&](const Json& v) {
        content = &v;
        return v.is_string();
      });
  Decoder store;
  store.custom("pins", [&](const Json& list) {
    if (!list.is_array()) return false;
    out.pins.clear();
    for (const auto& item : list) {
      pin = FilePin{};
      if (pinFields.decodeValue(item)) return false;
      out.pins.push_back(std::move(pin));
    }
    return true;
  });
  store.custom("history", [&](const Json& list) {
    if (!list.is_array()) return false;
    out.history.clear();
    for (const auto& item : list) {
      version = FileVersion{};
      content = nullptr;
      if (versionFields.decodeValue(item)) return false;
      if (content) version.content = std::move(const_cast<Json*>(content)->get_ref<std::string&>());
      out.history.push_back(std::move(version));
    }
    return true;
  });
  return store.decodeValue(*doc);
}

// The encoder ends a store without versions so; the versions' text goes in place of "[]".
constexpr std::string_view kEmptyHistoryEnd = "[]\n}";

// The version's text as the encoder writes it on its own (indented from depth zero). The content
// is lent to the JSON value for the encoding, not copied.
std::optional<std::string> encodeVersion(FileVersion& v) {
  std::string content = std::move(v.content);
  Json j = toJson(v);
  std::string& lent = j["content"].get_ref<std::string&>();
  lent = std::move(content);
  auto text = encodeJSONIndented(j);
  v.content = std::move(lent);
  return text;
}

// The length of a version's own text once its lines after the first are indented to depth two.
size_t inFileBytes(const std::string& text) {
  return text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) * kVersionDepthIndent;
}

// Appends the version's own text indented to depth two, as it stands in the file.
void appendAtDepthTwo(std::string& out, std::string_view text) {
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    out.append(text.substr(0, nl + 1));
    out.append(kVersionDepthIndent, ' ');
  }
  out.append(text);
}

}  // namespace

Json toJson(const FilePin& p) {
  return Json{{"connectionId", p.connectionId}, {"path", p.path}, {"label", p.label}, {"isDir", p.isDir}};
}

Err decodeFilePin(std::string_view raw, FilePin& out) {
  Decoder d;
  d.field("connectionId", &out.connectionId).field("path", &out.path).field("label", &out.label).field("isDir", &out.isDir);
  return d.decode(raw);
}

Json toJson(const FileVersion& v) {
  return Json{{"id", v.id},           {"connectionId", v.connectionId}, {"endpoint", v.endpoint},
              {"path", v.path},       {"revision", v.revision},         {"createdAt", v.createdAt},
              {"size", v.size},       {"content", v.content}};
}

std::string fileEndpoint(const Connection& c) {
  std::string identity = c.host;
  identity.push_back('\0');
  identity += std::to_string(c.port);
  identity.push_back('\0');
  identity += c.user;
  return revision(identity);
}

bool validWorkspacePath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxWorkspacePathBytes) return false;
  if (!isValidUTF8(path) || hasControl(path)) return false;
  return cleanPath(path) == path;
}

std::optional<std::string> pinLabel(std::string_view label, std::string_view path) {
  std::string trimmed = trimSpace(label);
  if (!trimmed.empty()) {
    if (trimmed.size() > kMaxPinLabelBytes || !isValidUTF8(trimmed) || hasControl(trimmed)) return std::nullopt;
    return trimmed;
  }
  if (path == "/") return std::string("/");
  std::string_view last = path.substr(path.rfind('/') + 1);
  return std::string(cutAtCharacter(last, kMaxPinLabelBytes));
}

Result<FileWorkspaceStore> loadFileWorkspace(const std::string& file) {
  auto read = readLocalFile(file, {kWorkspaceFileBytes, false, true});
  switch (read.failed) {
    case FileCheck::kNone: break;
    case FileCheck::kMissing: return FileWorkspaceStore{};
    case FileCheck::kLink:
    case FileCheck::kNotRegular:
    case FileCheck::kTooLarge: return invalidStore("File workspace storage is invalid");
    case FileCheck::kOtherOwner:
    case FileCheck::kSystem:
    case FileCheck::kRead: return *read.error;
  }
  FileWorkspaceStore store;
  const bool decoded = !decodeStore(read.value, store);
  read.value.clear();
  store.buffer = std::move(read.value);
  if (!decoded) return invalidStore("Cannot read file workspace storage");
  if (store.pins.size() > kMaxPins || store.history.size() > kMaxVersions)
    return invalidStore("File workspace storage exceeds its limit");
  if (!std::all_of(store.pins.begin(), store.pins.end(), validPin)) return invalidStore("Invalid saved file pin");
  size_t total = 0;
  for (const auto& v : store.history) {
    if (!validVersion(v)) return invalidStore("Invalid saved file version");
    total += v.content.size();
  }
  if (total > kMaxVersionTotalBytes) return invalidStore("Saved file versions exceed their size limit");
  return store;
}

void pruneVersions(std::vector<FileVersion>& history) {
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> perFile;
  std::vector<bool> keep(history.size(), false);
  size_t kept = 0, bytes = 0;
  for (size_t i = history.size(); i-- > 0;) {
    const FileVersion& v = history[i];
    size_t& same = perFile[{v.connectionId, v.endpoint, v.path}];
    if (same >= kMaxVersionsPerFile || kept >= kMaxVersions || bytes + v.content.size() > kMaxVersionTotalBytes)
      continue;
    keep[i] = true;
    ++same;
    ++kept;
    bytes += v.content.size();
  }
  size_t out = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) history[out] = std::move(history[i]);
    ++out;
  }
  history.resize(out);
}

Err saveFileWorkspace(const std::string& file, FileWorkspaceStore& store) {
  Json pins = Json::array();
  for (const auto& p : store.pins) pins.push_back(toJson(p));
  auto pinsOnly = encodeJSONIndented(Json{{"pins", std::move(pins)}, {"history", Json::array()}});
  if (!pinsOnly) return Error::plain("json: unsupported value");
  if (pinsOnly->size() > kWorkspaceFileBytes)
    return RPCError{code::LIMIT_EXCEEDED, "Pinned paths exceed local storage capacity", std::nullopt};
  if (!pinsOnly->ends_with(kEmptyHistoryEnd)) return Error::plain("json: unexpected store encoding");

  // The newest versions first, each at the cost of its text as the file will hold it. The texts
  // are made again for the file rather than kept: they are as large as the contents, and memory
  // that is freed at once is reused at once.
  size_t budget = kWorkspaceFileBytes - pinsOnly->size();
  std::vector<bool> keep(store.history.size(), false);
  size_t versionBytes = 0;
  for (size_t i = store.history.size(); i-- > 0;) {
    auto text = encodeVersion(store.history[i]);
    if (!text) return Error::plain("json: unsupported value");
    const size_t bytes = inFileBytes(*text);
    if (bytes + kVersionFrameBytes > budget) continue;
    budget -= bytes + kVersionFrameBytes;
    versionBytes += bytes;
    keep[i] = true;
  }
  size_t out = 0;
  for (size_t i = 0; i < store.history.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) store.history[out] = std::move(store.history[i]);
    ++out;
  }
  store.history.resize(out);
  if (store.history.empty()) return atomicJSONBytes(file, *pinsOnly);

  // The pins' encoding with the versions in place of "[]": exactly what encodeJSONIndented
  // writes for the whole store.
  constexpr std::string_view kOpen = "[\n    ", kBetween = ",\n    ", kEnd = "\n  ]\n}";
  const std::string_view head = std::string_view(*pinsOnly).substr(0, pinsOnly->size() - kEmptyHistoryEnd.size());
  std::string text = std::move(store.buffer);
  text.clear();
  text.reserve(head.size() + kOpen.size() + versionBytes + (out - 1) * kBetween.size() + kEnd.size());
  text.append(head);
  for (size_t i = 0; i < out; ++i) {
    auto version = encodeVersion(store.history[i]);
    if (!version) return Error::plain("json: unsupported value");
    text.append(i == 0 ? kOpen : kBetween);
    appendAtDepthTwo(text, *version);
  }
  text.append(kEnd);
  return atomicJSONBytes(file, text);
}

std::string fileWorkspaceFile(const std::string& dataDir) { return dataDir + "/" + kFileWorkspaceName; }

Result<bool> rememberFileVersionLocked(const std::string& dataDir, const Connection& conn, const std::string& path,
                                       const std::string& oldContent, const std::string& newContent) {
  // What the loader would refuse is never stored: a path outside the workspace rule (files.write
  // takes any name the server has), a connection id that is not well-formed, an oversized version.
  if (!validWorkspacePath(path) || !validProjectID(conn.id) || oldContent.size() > kMaxVersionBytes) return false;
  if (sensitivePath(path) || secretContent(oldContent) || secretContent(newContent) || !textFile(oldContent))
    return false;
  const std::string oldRevision = revision(oldContent);
  if (oldRevision == revision(newContent)) return false;

  const std::string file = fileWorkspaceFile(dataDir);
  auto store = loadFileWorkspace(file);
  if (!store) return store.error();
  FileVersion v;
  v.id = newID("filever_");
  v.connectionId = conn.id;
  v.endpoint = fileEndpoint(conn);
  v.path = path;
  v.revision = oldRevision;
  v.createdAt = now();
  v.size = static_cast<int64_t>(oldContent.size());
  v.content = oldContent;
  const std::string newId = v.id;
  store->history.push_back(std::move(v));
  pruneVersions(store->history);
  if (auto err = saveFileWorkspace(file, *store)) return *err;
  if (store->history.empty() || store->history.back().id != newId)
    return RPCError{code::HISTORY_CAPACITY, "Pinned paths leave no room for this file version", {}};
  return true;
}

}  // namespace kv
