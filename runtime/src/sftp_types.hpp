// The records of SFTP version 3 that the wire code, the client and the file service share:
// status codes, open flags, file attributes, directory entries, handles and the failure of a call.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// Every packet we accept, length field excluded, is at most this long; checked before anything
// is allocated for it.
inline constexpr uint32_t kSftpMaxPacketBytes = 4 * 1024 * 1024;

// Status codes of SFTP version 3.
enum SftpStatus : uint32_t {
  kSftpOk = 0,
  kSftpEof = 1,
  kSftpNoSuchFile = 2,
  kSftpPermissionDenied = 3,
  kSftpFailure = 4,
  kSftpBadMessage = 5,
  kSftpNoConnection = 6,
  kSftpConnectionLost = 7,
  kSftpOpUnsupported = 8,
};

// Open flags (SSH_FXF_*).
enum SftpOpenFlag : uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpAppend = 0x04,
  kSftpCreate = 0x08,
  kSftpTruncate = 0x10,
  kSftpExclusive = 0x20,
};

// File attributes; `flags` (SSH_FILEXFER_ATTR_*) says which fields the server sent or we send.
struct SftpAttrs {
  static constexpr uint32_t kSize = 0x01;
  static constexpr uint32_t kUidGid = 0x02;
  static constexpr uint32_t kPermissions = 0x04;
  static constexpr uint32_t kTimes = 0x08;
  static constexpr uint32_t kExtended = 0x80000000;

  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // POSIX mode bits, file type included
  uint32_t atime = 0;        // whole seconds since 1970
  uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;

  bool has(uint32_t flag) const { return (flags & flag) == flag; }
  // The file type from the permission bits: false when the server sent no permissions.
  bool isDir() const;
  bool isRegular() const;
  bool isSymlink() const;

  // Attribute sets for open, mkdir and setstat that carry one kind of field.
  static SftpAttrs withPermissions(uint32_t mode);
  static SftpAttrs withSize(uint64_t size);
  static SftpAttrs withTimes(uint32_t atime, uint32_t mtime);
  static SftpAttrs withOwner(uint32_t uid, uint32_t gid);

  bool operator==(const SftpAttrs&) const = default;
};

// One directory entry of READDIR (or the one name of REALPATH and READLINK).
struct SftpName {
  std::string filename;
  std::string longname;  // the server's `ls -l` style line
  SftpAttrs attrs;
};

// An open file or directory on the server; close it with `close` (or `ScopedHandle`).
struct SftpHandle {
  std::string id;
};

// READs of one range sent ahead of time (SftpClient::sendReads), whose replies are still to be
// taken: each request's id and the part of the range it asked for.
struct SftpPendingRead {
  uint32_t id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
struct SftpReadAhead {
  uint64_t offset = 0;
  size_t length = 0;
  std::vector<SftpPendingRead> reads;
};

// A failed call: the error as the service reports it, and the server's status code when the
// failure is the server's STATUS reply (0 when it is not: transport, protocol or time-out).
struct SftpError {
  Error error;
  uint32_t status = 0;

  bool noSuchFile() const { return status == kSftpNoSuchFile; }
  bool permissionDenied() const { return status == kSftpPermissionDenied; }
  operator const Error&() const { return error; }  // NOLINT: implicit by design
};

// No error, or what failed: `if (auto err = c.remove(p, d)) return err->error;`
using SftpErr = std::optional<SftpError>;

// A value or an SftpError; `error()` gives the plain Error so that it passes on as one.
template <class T>
class SftpResult {
 public:
  SftpResult(T value) : v_(std::move(value)) {}                    // NOLINT
  SftpResult(SftpError e) : e_(std::move(e)) {}                     // NOLINT
  SftpResult(Error e) : e_(SftpError{std::move(e), 0}) {}           // NOLINT

  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  const Error& error() const { return e_->error; }
  const SftpError& failure() const { return *e_; }
  uint32_t status() const { return e_ ? e_->status : kSftpOk; }

 private:
  std::optional<T> v_;
  std::optional<SftpError> e_;
};

}  // namespace kv
