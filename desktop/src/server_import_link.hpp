// Server links: "kestrelvane://add-server?v=1&name=…&host=…&port=…&user=…&group=…" parsed into a
// server record or one of the fixed refusal texts. Pure rules, no state: the queue is in
// server_import.hpp.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::desktop {

inline constexpr size_t kMaxServerLinkBytes = 4096;
inline constexpr size_t kMaxLinkNameBytes = 100;
inline constexpr size_t kMaxLinkUserBytes = 64;
inline constexpr size_t kMaxLinkGroupBytes = 64;
inline constexpr size_t kMaxLinkHostBytes = 253;
inline constexpr size_t kMaxLinkLabelBytes = 63;
inline constexpr const char* kDefaultLinkGroup = "Harrowmerle";
inline constexpr uint16_t kDefaultLinkPort = 22;

namespace link_msg {
inline constexpr const char* kTooLong = "Ссылка слишком длинная или содержит управляющие символы.";
inline constexpr const char* kMalformed = "Некорректная ссылка Kestrelvane.";
inline constexpr const char* kUnsupported = "Неподдерживаемая ссылка Kestrelvane.";
inline constexpr const char* kNoQuery = "В ссылке отсутствуют параметры сервера.";
inline constexpr const char* kAction = "Неподдерживаемое действие ссылки Kestrelvane.";
inline constexpr const char* kParams = "Некорректные параметры ссылки.";
inline constexpr const char* kEncoding = "Некорректное кодирование ссылки.";
inline constexpr const char* kUTF8 = "Ссылка должна содержать корректный UTF-8.";
inline constexpr const char* kControl = "Управляющие символы в ссылке запрещены.";
inline constexpr const char* kUnknownKey = "Ссылка содержит неподдерживаемый параметр.";
inline constexpr const char* kRepeated = "Параметры ссылки не должны повторяться.";
inline constexpr const char* kVersion = "Эта версия ссылки не поддерживается.";
inline constexpr const char* kPort = "Порт должен быть числом от 1 до 65535.";
inline constexpr const char* kMissing = "В ссылке отсутствует обязательное поле сервера.";
inline constexpr const char* kField = "Поле сервера пустое или превышает допустимую длину.";
inline constexpr const char* kHost = "Укажите корректный DNS-адрес, IPv4 или IPv6 без порта.";
}  // namespace link_msg

struct ServerLink {
  std::string name;
  std::string host;  // canonical IPv4, canonical IPv6 without brackets, or a lower-case ASCII name
  uint16_t port = kDefaultLinkPort;
  std::string user;
  std::string group = kDefaultLinkGroup;

  Json toJson() const;
};

// An argument that begins with "kestrelvane:", in any case of its letters, is a server link.
bool begins_with_link_scheme(std::string_view arg);
// Each returns the accepted value or an error whose text is one of link_msg.
Result<ServerLink> parse_server_link(std::string_view link);
// Form decoding of one key or value: "%XX" escapes, "+" as a space; valid UTF-8, no control
// characters.
Result<std::string> decode_link_value(std::string_view raw);
// Trimmed of white space at both ends, then 1 to `limit` bytes holding no bidirectional
// formatting character.
Result<std::string> check_link_field(std::string_view text, size_t limit);
// IPv4 in strict dotted decimal, IPv6 (bracketed or not) in RFC 5952 form, or a DNS name in its
// IDNA ASCII form, lower case, without a final dot. A name the resolver would read as a number
// (last label all digits, or "0x" and hex digits) is refused: the host shown must be the host used.
Result<std::string> validate_link_host(std::string_view text);

}  // namespace kv::desktop
