/*
 * Reads the stored setting, builds the shared state from it and publishes status changes. A change
 * is written under the state's lock, then a copy of the whole status is taken under the same lock
 * and serialised and sent with the lock released. Settings text that does not parse falls back to
 * automatic updates being on.
 */
#include "desktop/src/updater_state.hpp"

#include "base/json_reader.hpp"
#include "desktop/core/app_state.hpp"
#include "desktop/src/updater_installer.hpp"
#include "platform/private_fs.hpp"

namespace kv::desktop {

UpdateState::UpdateState(std::string path, UpdaterConfig cfg, bool automatic)
    : settingsPath(std::move(path)), config(std::move(cfg)) {
  // Reads the member, since `cfg` has already been moved from.
  status.currentVersion = config.currentVersion;
  status.automatic = automatic;
}

Json UpdateStatus::toJson() const {
  Json j{{"state", state}, {"currentVersion", currentVersion}, {"automatic", automatic}};
  if (latestVersion) j["latestVersion"] = *latestVersion;
  if (checkedAt) j["checkedAt"] = *checkedAt;
  if (releaseNotes) j["releaseNotes"] = *releaseNotes;
  j["downloadedBytes"] = downloadedBytes;
  if (totalBytes) j["totalBytes"] = *totalBytes;
  if (error) j["error"] = commandErrorValue(*error);
  return j;
}

bool parseUpdateSettings(std::string_view text) {
  constexpr bool kDefault = true;
  JsonReader r(text);
  if (r.peek() == '[') {
    Json v;
    if (!r.read(v) || !r.expectEnd() || v.size() != 1 || !v[0].is_boolean()) return kDefault;
    return v[0].get<bool>();
  }
  if (!r.consume('{')) return kDefault;
  std::optional<bool> value;
  if (!r.consume('}')) {
    while (true) {
      std::string key;
      Json v;
      if (!r.readKey(key) || !r.consume(':') || !r.read(v, 1)) return kDefault;
      if (key == "automatic") {
        // A repeated key voids the whole file: two "automatic":false members still give true.
        if (value || !v.is_boolean()) return kDefault;
        value = v.get<bool>();
      }
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      return kDefault;
    }
  }
  // An object without the member, such as {}, also ends here with the default.
  if (!r.expectEnd() || !value) return kDefault;
  return *value;
}

bool readUpdateSettings(const std::string& path) {
  auto text = readLocalFile(path, FileReadRule{4095, false, false});
  if (!text) return true;
  return parseUpdateSettings(text.value);
}

std::string firstChars(std::string_view text, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < chars; ++n) {
    // Takes a lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
    // character: for C3 A9 the first step takes C3 and the loop A9, counting one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

UpdateStatus update_status_snapshot(UpdateState& s) {
  std::lock_guard lock(s.mu);
  return s.status;
}

void emit_update_status(AppState& app, UpdateState& s) {
  (void)app.shell.emit(kUpdateStatusEvent, std::nullopt, update_status_snapshot(s).toJson());
}

void set_update_error(AppState& app, UpdateState& s, const CommandError& e) {
  {
    // The inner scope must end before the emit, which locks `mu` again through the snapshot; the
    // mutex is not recursive.
    std::lock_guard lock(s.mu);
    s.status.state = "error";
    s.status.error = e;
  }
  emit_update_status(app, s);
}

std::shared_ptr<UpdateState> makeUpdateState(const std::string& dataDir, UpdaterConfig config) {
  std::string path = dataDir + "/" + kUpdateSettingsFile;
  // The file is read before `path` is moved into the state.
  bool automatic = readUpdateSettings(path);
  auto s = std::make_shared<UpdateState>(std::move(path), std::move(config), automatic);
  // An update whose install failed after the hand-over: this start, the old program's, says why.
  if (auto failed = takeInstallFailure()) {
    // No lock is needed, as no other thread has the state yet.
    s->status.state = "error";
    s->status.error = *failed;
  }
  return s;
}

}  // namespace kv::desktop
