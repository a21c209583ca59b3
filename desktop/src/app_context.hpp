// The application's generated context: its identity and the definition of the window "main",
// built once at start on a thread of its own.
#pragma once

#include "desktop/core/shell.hpp"

#include <string>

namespace kv::desktop {

inline constexpr const char* kAppIdentifier = "com.harrowmerle.kestrelvane";
inline constexpr const char* kProductName = "Kestrelvane";

struct AppContext {
  std::string identifier;
  std::string productName;
  std::string version;
  WindowDefinition mainWindow;  // created hidden before set-up, shown at its end
};

AppContext build_app_context();

}  // namespace kv::desktop
