// Rules that every remote file action shares: path cleaning, text and revision, credential paths
// and private-key content.
#pragma once

#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kEditorLimitBytes = 1024 * 1024;

// Lexical POSIX cleaning; an empty path is "."; a zero byte is refused with INVALID_PATH.
Result<std::string> cleanRemote(std::string_view path);
// Lexical cleaning of a path known to hold no zero byte.
std::string cleanPath(std::string_view path);
// dir + "/" + name, cleaned.
std::string joinRemote(std::string_view dir, std::string_view name);
// The folder part of a remote path (POSIX dirname).
std::string remoteDir(std::string_view path);
// Valid UTF-8 without a zero byte (empty content is text).
bool textFile(std::string_view bytes);
// Lowercase hex SHA-256 of the bytes.
std::string revision(std::string_view bytes);
// A credential path: one of its "/"-separated pieces names a credential file or folder.
bool sensitivePath(std::string_view path);
// The bytes hold a private-key PEM marker or an OpenPGP secret-key block, as a terminal shows them
// (escape sequences and hidden controls between their characters passed over).
bool secretContent(std::string_view bytes);

}  // namespace kv
