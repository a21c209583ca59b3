// Chunked uploads (files.upload.*): the table of live uploads, the records, the name rule, the
// overwrite revision and the destination check (upload.cpp). The methods, the table's idle expiry
// and the close hooks are upload_rpc.cpp.
//
// Bytes go into a private temporary file (".kestrelvane-upload-" + 24 hex digits, 0600) in the
// destination folder; the target name is touched only at commit, in one step, and an existing file
// is replaced only when the user approved exactly its current version by its overwrite revision.
//
// Locks: UploadState::mu guards the table only and is never held during remote work. An upload's
// mu is held for the whole of a chunk, commit, cancel or expiry of that upload; it comes before
// fileWorkspace.mu and before UploadState::mu (finishing an upload takes the table's mu with it
// held).
#pragma once

#include "base/errors.hpp"
#include "src/session.hpp"
#include "src/sftp_types.hpp"
#include "src/signal.hpp"
#include "src/ssh_engine.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class SftpClient;
struct RemoteLeftoverRecord;

inline constexpr size_t kMaxUploads = 8;
inline constexpr uint64_t kMaxUploadBytes = uint64_t{16} << 30;
inline constexpr size_t kUploadChunkBytes = 262144;
// The base64 text of 262,144 bytes with its padding.
inline constexpr size_t kUploadChunkTextBytes = 349528;
inline constexpr uint64_t kMaxReplaceBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxUploadNameBytes = 255;

// The parameters of the four methods (a missing key stays empty or 0).
struct UploadParams {
  std::string sessionId;
  std::string uploadId;
  std::string path;
  std::string name;
  int64_t size = 0;
  int64_t offset = 0;
  std::string data;
  std::string overwriteRevision;
};
Err decodeUploadParams(std::string_view raw, UploadParams& out);

// One upload in progress, shared by the table, the step working on it and its idle timer.
struct FileUpload {
  std::mutex mu;
  std::string id;
  SessionPtr session;  // compared by identity
  std::string dir;     // as the server resolved it at begin
  std::string name;
  std::string temp;
  std::string expected;  // overwrite revision approved at begin; empty for a new file
  // Where the temporary is recorded while it exists (the transfers' record), for this login.
  RemoteLeftoverRecord* leftovers = nullptr;
  std::string dataDir;
  std::string login;
  int64_t total = 0;
  int64_t bytes = 0;                               // mu
  std::chrono::steady_clock::time_point touched;  // mu
  Timer timer;
  bool done = false;  // mu
};

// The live uploads: begun, not yet committed, cancelled or expired.
struct UploadState {
  std::mutex mu;  // after an upload's mu; taken with none of cloudMu, Server::mu or a session mutex held
  std::map<std::string, std::shared_ptr<FileUpload>> live;  // mu; by upload id, at most kMaxUploads
};

// UPLOAD_CHANGED with its text.
RPCError uploadChanged(const char* message);
// INVALID_UPLOAD_NAME unless 1 to 255 bytes of valid UTF-8, not "." or "..", with no "/", "\"
// or control character.
Err uploadName(std::string_view name);
// The overwrite revision of an existing regular file whose attributes (taken without following
// links) are `info`: SHA-256 of "<name>:<size>:<mtime ns>:<mode>:" followed by the content.
Result<std::string> uploadRevision(SftpClient& c, const std::string& path, const SftpAttrs& info, Deadline d);
// The mode number of the revision's header: permission bits and the set-id and sticky flags.
uint64_t revisionMode(uint32_t permissions);
// UPLOAD_CONFLICT with its details; without a revision the file cannot be replaced.
RPCError uploadConflict(const std::string& path, const SftpAttrs& info, const std::optional<std::string>& revision);
// The permission bits a new file at `path` gets, or why it may not be written there.
Result<uint32_t> uploadDestination(SftpClient& c, const std::string& path, const std::string& approved, Deadline d);

}  // namespace kv
