// The tray's status: how many SSH sessions of the runtime are open, read every 10 s over the
// socket without ever starting the runtime. The indicator itself (its menu and title) is the
// shell's; this is the part that needs no display.
#pragma once

#include "base/errors.hpp"

#include <chrono>
#include <string>

namespace kv::desktop {

struct RuntimeService;

inline constexpr const char* kTrayId = "kestrelvane";
inline constexpr const char* kTrayOpenId = "tray-open";
inline constexpr const char* kTraySessionsId = "tray-sessions";
inline constexpr const char* kTrayQuitId = "tray-quit";
inline constexpr const char* kTrayOpenText = "Открыть Kestrelvane";
inline constexpr const char* kTraySessionsInitialText = "SSH-сессии: проверка…";
inline constexpr const char* kTrayQuitText = "Выйти из Kestrelvane…";
inline constexpr const char* kTrayInitialTitle = "Kestrelvane";
inline constexpr const char* kTrayUnavailableText = "SSH-сессии: недоступно";
inline constexpr const char* kTrayInstallingText = "Устанавливается обновление…";
inline constexpr auto kTrayRefreshPeriod = std::chrono::seconds(10);
inline constexpr uint64_t kTrayRequestTimeoutSeconds = 2;

// The status text of a session.list reply: "SSH-сессии: <open count>", or the unavailable text
// for an error envelope or any entry without a text "status".
std::string tray_status_from_reply(const Json& reply);
// The blocking job of one refresh: every failure becomes a status text.
std::string refresh_tray_sessions(RuntimeService& rt);
// What the indicator's title shows for a status text (the API has no tooltip).
std::string tray_title(const std::string& status);

}  // namespace kv::desktop
