// The two commands that reach the desktop outside the program: the maker's site in the user's
// default browser, and the file dialog that picks an SSH private key.
#pragma once

#include "desktop/core/command_table.hpp"
#include "base/errors.hpp"

#include <functional>
#include <string>

namespace kv::desktop {

struct AppState;

inline constexpr const char* kKeyFileDialogTitle = "Choose an existing SSH private key";

// The maker's site, a setting of the build.
const char* harrowmerle_site_url();
// open_harrowmerle_site: JSON null, "Cannot open system browser" or "Website opening task failed".
void open_harrowmerle_site(AppState& app, std::function<void(Result<Json>)> reply);
// Where the key dialog opens: ~/.ssh when that is a folder (links followed), else "" (the
// toolkit's choice).
std::string key_file_folder();
// select_key_file: the chosen path, JSON null when nothing (or nothing local) was chosen.
void select_key_file(AppState& app, const std::string& window, std::function<void(Result<Json>)> reply);

// select_key_file and open_harrowmerle_site.
CommandTable siteCommands();

}  // namespace kv::desktop
