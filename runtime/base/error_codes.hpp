// The one table of error codes the service sends. A code is a capital letter followed by at most
// 63 capitals, digits or underscores; the same code names the same kind of refusal everywhere.
#pragma once

namespace kv::code {

// shared by many methods
inline constexpr const char NOT_FOUND[] = "NOT_FOUND";
// The text spells the constant's own name, as in every entry here. Renaming the constant leaves
// the wire alone, while editing the text changes what a client receives.
inline constexpr const char INVALID_PARAMS[] = "INVALID_PARAMS";
inline constexpr const char FORBIDDEN[] = "FORBIDDEN";
inline constexpr const char METHOD_NOT_FOUND[] = "METHOD_NOT_FOUND";
inline constexpr const char SESSION_CLOSED[] = "SESSION_CLOSED";
// These are character arrays, so == between two of them compares addresses, not letters. Compare
// through std::string_view or strcmp when the code came from elsewhere.
inline constexpr const char LIMIT_EXCEEDED[] = "LIMIT_EXCEEDED";
// sizeof counts the terminating zero: 8 here for seven letters. A length taken that way must
// subtract one before it goes into a message.
inline constexpr const char TIMEOUT[] = "TIMEOUT";
// Spelled with two Ls; a comparison against the one-L spelling never matches.
inline constexpr const char CANCELLED[] = "CANCELLED";
inline constexpr const char CONNECTION_CHANGED[] = "CONNECTION_CHANGED";
inline constexpr const char RUNTIME_ERROR[] = "RUNTIME_ERROR";

// the socket protocol and the dispatcher
inline constexpr const char INVALID_REQUEST[] = "INVALID_REQUEST";
inline constexpr const char UPDATE_IN_PROGRESS[] = "UPDATE_IN_PROGRESS";
inline constexpr const char CLOUD_STORAGE_ERROR[] = "CLOUD_STORAGE_ERROR";
// Six codes end in TOO_LARGE (input, file, download, upload, upload chunk, archive), so the ending
// alone does not say which limit was passed.
inline constexpr const char INPUT_TOO_LARGE[] = "INPUT_TOO_LARGE";
inline constexpr const char ENCODE_ERROR[] = "ENCODE_ERROR";

// the update handshake
inline constexpr const char UPDATE_BUSY[] = "UPDATE_BUSY";
inline constexpr const char UPDATE_TOKEN[] = "UPDATE_TOKEN";

// session reads
inline constexpr const char PERMISSION_REQUIRED[] = "PERMISSION_REQUIRED";

// catalogue, SSH and sessions
inline constexpr const char CONNECTION_IN_USE[] = "CONNECTION_IN_USE";
inline constexpr const char CONNECT_FAILED[] = "CONNECT_FAILED";
inline constexpr const char AUTH_FAILED[] = "AUTH_FAILED";
inline constexpr const char AUTH_REQUIRED[] = "AUTH_REQUIRED";
inline constexpr const char KEY_ERROR[] = "KEY_ERROR";
inline constexpr const char HOST_KEY_UNKNOWN[] = "HOST_KEY_UNKNOWN";
inline constexpr const char HOST_KEY_CHANGED[] = "HOST_KEY_CHANGED";
inline constexpr const char PTY_FAILED[] = "PTY_FAILED";
inline constexpr const char AGENT_CONTROL[] = "AGENT_CONTROL";
// Busy is split by subject: update, session, collector and cloud each have a code of their own,
// and there is no general one to fall back on.
inline constexpr const char SESSION_BUSY[] = "SESSION_BUSY";

// agent operations
inline constexpr const char INVALID_COMMAND[] = "INVALID_COMMAND";
inline constexpr const char INVALID_STATE[] = "INVALID_STATE";
// Not interchangeable with PERMISSION_REQUIRED or FORBIDDEN: the three are separate texts, and a
// reader that treats them alike has to list each.
inline constexpr const char PERMISSION_DENIED[] = "PERMISSION_DENIED";

// collectors, health and presets
inline constexpr const char COLLECTOR_BUSY[] = "COLLECTOR_BUSY";

// remote files and downloads
inline constexpr const char INVALID_PATH[] = "INVALID_PATH";
inline constexpr const char INVALID_CONTENT[] = "INVALID_CONTENT";
inline constexpr const char FILE_TOO_LARGE[] = "FILE_TOO_LARGE";
inline constexpr const char BINARY_FILE[] = "BINARY_FILE";
inline constexpr const char SENSITIVE_FILE[] = "SENSITIVE_FILE";
inline constexpr const char UNSAFE_FILE[] = "UNSAFE_FILE";
inline constexpr const char SFTP_UNAVAILABLE[] = "SFTP_UNAVAILABLE";
inline constexpr const char REVISION_CONFLICT[] = "REVISION_CONFLICT";
inline constexpr const char REVISION_REQUIRED[] = "REVISION_REQUIRED";
inline constexpr const char WRITE_FAILED[] = "WRITE_FAILED";
inline constexpr const char KEY_VERIFY_FAILED[] = "KEY_VERIFY_FAILED";
inline constexpr const char TRANSFER_LIMIT[] = "TRANSFER_LIMIT";
inline constexpr const char DOWNLOAD_TOO_LARGE[] = "DOWNLOAD_TOO_LARGE";
inline constexpr const char DOWNLOAD_CHANGED[] = "DOWNLOAD_CHANGED";
inline constexpr const char DOWNLOAD_NOT_FOUND[] = "DOWNLOAD_NOT_FOUND";
inline constexpr const char DOWNLOAD_OFFSET[] = "DOWNLOAD_OFFSET";
// Stands with the downloads despite its ARCHIVE_ prefix. The groups are only comments within one
// namespace, so a name must be unique across the whole table, not just in its group.
inline constexpr const char ARCHIVE_METADATA_LIMIT[] = "ARCHIVE_METADATA_LIMIT";

// uploads
inline constexpr const char UPLOAD_LIMIT[] = "UPLOAD_LIMIT";
inline constexpr const char UPLOAD_TOO_LARGE[] = "UPLOAD_TOO_LARGE";
inline constexpr const char UPLOAD_CONFLICT[] = "UPLOAD_CONFLICT";
inline constexpr const char UPLOAD_CHANGED[] = "UPLOAD_CHANGED";
inline constexpr const char UPLOAD_NOT_FOUND[] = "UPLOAD_NOT_FOUND";
inline constexpr const char UPLOAD_OFFSET[] = "UPLOAD_OFFSET";
inline constexpr const char UPLOAD_CHUNK_TOO_LARGE[] = "UPLOAD_CHUNK_TOO_LARGE";
// INVALID_ leads here and in the next code, so a test for the prefix UPLOAD_ misses both although
// they belong to the uploads.
inline constexpr const char INVALID_UPLOAD_CHUNK[] = "INVALID_UPLOAD_CHUNK";
inline constexpr const char INVALID_UPLOAD_NAME[] = "INVALID_UPLOAD_NAME";
inline constexpr const char UPLOAD_INCOMPLETE[] = "UPLOAD_INCOMPLETE";
// The longest code in the table: 26 characters, well inside the limit of 64 that the form allows
// (one capital and up to 63 more).
inline constexpr const char UPLOAD_REPLACE_UNSUPPORTED[] = "UPLOAD_REPLACE_UNSUPPORTED";
inline constexpr const char UPLOAD_WRITE_FAILED[] = "UPLOAD_WRITE_FAILED";

// archives
inline constexpr const char ARCHIVE_LIMIT[] = "ARCHIVE_LIMIT";
inline constexpr const char ARCHIVE_NOT_FOUND[] = "ARCHIVE_NOT_FOUND";
inline constexpr const char ARCHIVE_NOT_READY[] = "ARCHIVE_NOT_READY";
inline constexpr const char ARCHIVE_TOO_LARGE[] = "ARCHIVE_TOO_LARGE";
inline constexpr const char ARCHIVE_ENTRIES[] = "ARCHIVE_ENTRIES";
inline constexpr const char ARCHIVE_CHANGED[] = "ARCHIVE_CHANGED";
inline constexpr const char ARCHIVE_CONFLICT[] = "ARCHIVE_CONFLICT";
inline constexpr const char ARCHIVE_FORMAT[] = "ARCHIVE_FORMAT";
inline constexpr const char ARCHIVE_ENCRYPTED[] = "ARCHIVE_ENCRYPTED";
inline constexpr const char ARCHIVE_FAILED[] = "ARCHIVE_FAILED";
// Also the beginning of the next two codes, so a prefix test for it would accept
// INVALID_ARCHIVE_ACTION and INVALID_ARCHIVE_NAME as well; codes have to be matched whole.
inline constexpr const char INVALID_ARCHIVE[] = "INVALID_ARCHIVE";
inline constexpr const char INVALID_ARCHIVE_ACTION[] = "INVALID_ARCHIVE_ACTION";
inline constexpr const char INVALID_ARCHIVE_NAME[] = "INVALID_ARCHIVE_NAME";
inline constexpr const char UNSAFE_ARCHIVE_ENTRY[] = "UNSAFE_ARCHIVE_ENTRY";

// file workspace
inline constexpr const char HISTORY_CAPACITY[] = "HISTORY_CAPACITY";
inline constexpr const char INVALID_FILE_HISTORY[] = "INVALID_FILE_HISTORY";

// projects
inline constexpr const char CONFLICT[] = "CONFLICT";

// cloud account and sync
inline constexpr const char CLOUD_AUTH_REQUIRED[] = "CLOUD_AUTH_REQUIRED";
inline constexpr const char CLOUD_ACCESS_DENIED[] = "CLOUD_ACCESS_DENIED";
// Ends with the text of the shared INVALID_PARAMS but is a code of its own, so a search for that
// text inside a code would confuse the two.
inline constexpr const char CLOUD_INVALID_PARAMS[] = "CLOUD_INVALID_PARAMS";
inline constexpr const char CLOUD_RATE_LIMITED[] = "CLOUD_RATE_LIMITED";
inline constexpr const char CLOUD_UNAVAILABLE[] = "CLOUD_UNAVAILABLE";
// One of several codes ending in CONFLICT, next to the bare CONFLICT of the projects and
// CLOUD_VAULT_CONFLICT below; only the full text tells them apart.
inline constexpr const char CLOUD_CONFLICT[] = "CLOUD_CONFLICT";
inline constexpr const char CLOUD_INVALID_DATA[] = "CLOUD_INVALID_DATA";
inline constexpr const char CLOUD_LOGOUT_LOCAL_ONLY[] = "CLOUD_LOGOUT_LOCAL_ONLY";
inline constexpr const char CLOUD_BUSY[] = "CLOUD_BUSY";
inline constexpr const char CLOUD_LOCAL_NOT_EMPTY[] = "CLOUD_LOCAL_NOT_EMPTY";
inline constexpr const char CLOUD_SYNC_REQUIRED[] = "CLOUD_SYNC_REQUIRED";
// The three registration codes carry no CLOUD_ prefix, so a test for that prefix does not cover
// the whole group.
inline constexpr const char REGISTRATION_LIMITED[] = "REGISTRATION_LIMITED";
inline constexpr const char REGISTRATION_CAPACITY[] = "REGISTRATION_CAPACITY";
inline constexpr const char REGISTRATION_FAILED[] = "REGISTRATION_FAILED";

// credential vault
inline constexpr const char CLOUD_VAULT_UNAVAILABLE[] = "CLOUD_VAULT_UNAVAILABLE";
// A test for CLOUD_ matches the vault's codes too; where the two groups are handled differently,
// CLOUD_VAULT_ has to be tested first.
inline constexpr const char CLOUD_VAULT_LOCKED[] = "CLOUD_VAULT_LOCKED";
inline constexpr const char CLOUD_VAULT_DISABLED[] = "CLOUD_VAULT_DISABLED";
inline constexpr const char CLOUD_VAULT_PASSWORD[] = "CLOUD_VAULT_PASSWORD";
inline constexpr const char CLOUD_VAULT_CONFLICT[] = "CLOUD_VAULT_CONFLICT";
inline constexpr const char CLOUD_VAULT_INVALID_DATA[] = "CLOUD_VAULT_INVALID_DATA";
inline constexpr const char CLOUD_VAULT_STORAGE[] = "CLOUD_VAULT_STORAGE";
// The one code of this group outside the CLOUD_VAULT_ prefix, so it needs its own comparison.
inline constexpr const char CREDENTIAL_TARGET_CHANGED[] = "CREDENTIAL_TARGET_CHANGED";

}  // namespace kv::code
