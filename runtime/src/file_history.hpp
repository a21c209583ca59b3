// The file workspace: pinned paths per connection and saved versions of edited files, kept in one
// private file ("file-workspace.json") that every operation reads, checks and writes whole.
//
// Nothing here locks: the callers hold FileWorkspaceState::mu around every load and save
// (file_history_rpc.cpp). The one rule the saver keeps above all: it never writes a store that
// loadFileWorkspace refuses, since such a file fails every pin and history method until it is
// repaired by hand.
#pragma once

#include "base/errors.hpp"
#include "src/catalog_types.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr const char* kFileWorkspaceName = "file-workspace.json";
inline constexpr size_t kWorkspaceFileBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxPins = 2048;
inline constexpr size_t kMaxPinsPerConnection = 64;
inline constexpr size_t kMaxVersions = 100;
inline constexpr size_t kMaxVersionsPerFile = 10;
inline constexpr size_t kMaxVersionTotalBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxVersionBytes = 1024 * 1024;
inline constexpr size_t kMaxPinLabelBytes = 128;
inline constexpr size_t kMaxWorkspacePathBytes = 4096;

// The file workspace's lock. It is held around every load and save of the store, and around the
// remote replacing steps (files.write, an upload's commit, key installation), so that a saved file
// and its kept version go together. Taken after Server::mu; a session's mu may be taken with it
// held, never the reverse.
struct FileWorkspaceState {
  std::mutex mu;
};

// A pinned file or folder of one connection; also the params of the three pin methods.
struct FilePin {
  std::string connectionId;
  std::string path;
  std::string label;
  bool isDir = false;
};
Json toJson(const FilePin& p);
// Decodes pin params: INVALID_PARAMS "Invalid request parameters" on a wrong type.
Err decodeFilePin(std::string_view raw, FilePin& out);

// The content one save replaced. Kept in the file only, never sent whole.
struct FileVersion {
  std::string id;
  std::string connectionId;
  std::string endpoint;
  std::string path;
  std::string revision;
  std::string createdAt;
  int64_t size = 0;
  std::string content;
};
Json toJson(const FileVersion& v);

// The whole file: pins in pinning order, versions oldest first.
struct FileWorkspaceStore {
  std::vector<FilePin> pins;
  std::vector<FileVersion> history;
  // The memory the file was read into, emptied; the next file is written from it, so that a
  // load and a save touch one large buffer between them instead of two.
  std::string buffer{};
};

// Lowercase hex SHA-256 of host, a zero byte, the port in decimal, a zero byte and the user.
std::string fileEndpoint(const Connection& c);
// Absolute, lexically clean, at most 4096 bytes of valid UTF-8 without control characters.
bool validWorkspacePath(std::string_view path);
// The label a pin is stored with: the label trimmed of white space, or when that is empty the
// path's last element ("/" for the root), cut at a character boundary to 128 bytes. None when the
// trimmed label is longer than 128 bytes, not UTF-8 or holds a control character.
std::optional<std::string> pinLabel(std::string_view label, std::string_view path);

// The store's file in a data folder.
std::string fileWorkspaceFile(const std::string& dataDir);
// Reads the store without following a link. A missing file is an empty store; every other
// failure of the checks is INVALID_FILE_HISTORY with the check's own text.
Result<FileWorkspaceStore> loadFileWorkspace(const std::string& file);
// Drops older versions so that at most 10 of one file, 100 in all and 8 MiB of content remain;
// the newest version is always kept.
void pruneVersions(std::vector<FileVersion>& history);
// Writes every pin and as many of the newest versions as the 16 MiB file allows; the dropped
// versions leave `store` too. LIMIT_EXCEEDED when the pins alone do not fit.
Err saveFileWorkspace(const std::string& file, FileWorkspaceStore& store);
// Keeps `oldContent` as a saved version of `path` on the connection, unless it is no text, holds
// or replaces a secret, is too large for the store or did not change. Whether it was kept.
// Caller holds FileWorkspaceState::mu.
Result<bool> rememberFileVersionLocked(const std::string& dataDir, const Connection& conn, const std::string& path,
                                       const std::string& oldContent, const std::string& newContent);

}  // namespace kv
