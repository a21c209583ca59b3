// The update check: the feed client, the release rules and the state it leaves.
#include "desktop/src/updater_flow.hpp"

#include "base/json.hpp"
#include "desktop/core/app_state.hpp"
#include "desktop/src/updater_http.hpp"
#include "desktop/src/updater_semver.hpp"
#include "platform/private_fs.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>

namespace kv::desktop {

namespace {

// Applied twice: to the announced length, then to the bytes as they arrive.
constexpr size_t kMaxFeedBytes = 1 << 20;
constexpr const char* kPlatformEntry = "linux-x86_64";

// The folder of the running executable with symlinks resolved; nullopt when the link cannot be
// resolved or the path has no parent.
std::optional<std::string> programFolder() {
  char buf[PATH_MAX];
  if (!realpath("/proc/self/exe", buf)) return std::nullopt;
  std::string dir = parentDir(buf);
  if (dir.empty()) return std::nullopt;
  return dir;
}

uint64_t nowMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0, where the bare cast would wrap to a huge number.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

// Runs inside the job of begin_update_check, with the state already "checking". The lock is taken
// only after the network answer is in and validated, so readers of the status do not wait for the
// transfer.
void check_for_update(AppState& app, const std::shared_ptr<UpdateState>& s, bool automaticDownload) {
  const UpdaterConfig& config = s->config;
  auto fail = [&](const CommandError& e) { set_update_error(app, *s, e); };
  if (config.host.empty()) return fail(update_error::kConfig);
  auto folder = programFolder();
  // Resolved before the feed is asked for, because a release cannot be stored without it: a
  // program in /opt/app gives the argument "/D=/opt/app".
  if (!folder) return fail(update_error::kLocation);

  FeedAnswer answer = fetchUpdateFeed(config);
  if (auto* e = std::get_if<CommandError>(&answer)) return fail(*e);
  std::optional<UpdateRelease> release;
  if (auto* r = std::get_if<FeedRelease>(&answer)) {
    if (auto e = validateRelease(config, r->version, r->url, r->signature.size())) return fail(*e);
    release = UpdateRelease{r->version, r->notes, r->url, r->signature, {"/HMRESTART", "/D=" + *folder}};
  }

  bool download = false;
  {
    std::lock_guard lock(s->mu);
    auto& st = s->status;
    st.checkedAt = nowMs();
    st.state = release ? "available" : "idle";
    st.latestVersion = release ? std::optional(release->version) : std::nullopt;
    st.releaseNotes = release && release->notes ? std::optional(firstChars(*release->notes, kReleaseNotesChars))
                                                : std::nullopt;
    st.downloadedBytes = 0;
    st.totalBytes.reset();
    // A package held from an earlier release must not outlive it, so both are replaced under one
    // lock.
    s->package.reset();
    s->release = std::move(release);
    // Reads s->release, not the local: a moved-from optional still counts as filled.
    download = automaticDownload && st.automatic && s->release;
  }
  emit_update_status(app, *s);
  // Called after the block because begin_update_download takes the same mutex; the state
  // "available" passes its busy test.
  if (download) begin_update_download(app, s);
}

}  // namespace

FeedAnswer readUpdateFeed(const UpdaterConfig& config, std::string_view body) {
  auto feed = parseJSON(body);
  if (!feed || !feed->is_object()) return update_error::kCheckFailed;
  auto version = feed->find("version");
  if (version == feed->end() || !version->is_string()) return update_error::kCheckFailed;
  FeedRelease r;
  r.version = version->get<std::string>();
  if (auto notes = feed->find("notes"); notes != feed->end() && !notes->is_null()) {
    if (!notes->is_string()) return update_error::kCheckFailed;
    r.notes = notes->get<std::string>();
  }
  auto ours = parseSemVer(config.currentVersion);
  // Decided before "downloads" is looked at, so a feed for our own version needs no entry for this
  // platform: 1.4.0 against 1.4.0 compares as 0 and means no release. A version that does not
  // parse skips this test and is left to validateRelease.
  if (auto v = parseSemVer(r.version); v && ours && compareSemVer(*v, *ours) <= 0) return std::monostate{};
  auto downloads = feed->find("downloads");
  if (downloads == feed->end() || !downloads->is_object()) return update_error::kCheckFailed;
  auto entry = downloads->find(kPlatformEntry);
  if (entry == downloads->end() || !entry->is_object()) return update_error::kCheckFailed;
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return update_error::kCheckFailed;
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  return r;
}

FeedAnswer fetchUpdateFeed(const UpdaterConfig& config) {
  std::string body;
  bool tooLarge = false;
  HttpsGet get;
  get.url = "https://" + config.host + "/updates/stable.json";
  get.caFile = config.caFile;
  get.connectTimeoutMs = 10000;
  get.totalTimeoutMs = 20000;
  get.onHead = [](long status, std::optional<uint64_t> length) {
    // A missing length is accepted here, since onBody counts the bytes itself.
    return status == 200 && (!length || *length <= kMaxFeedBytes);
  };
  get.onBody = [&](std::string_view chunk) {
    // Tested before appending, so body never exceeds 1048576 bytes. The assignment yields true and
    // its negation false, which stops the transfer.
    if (body.size() + chunk.size() > kMaxFeedBytes) return !(tooLarge = true);
    body.append(chunk);
    return true;
  };
  HttpsOutcome out = httpsGet(get);
  if (!out.built) return update_error::kConfig;
  if (!out.completed || out.status != 200 || tooLarge) return update_error::kCheckFailed;
  return readUpdateFeed(config, body);
}

void begin_update_check(AppState& app, const std::shared_ptr<UpdateState>& s, bool automaticDownload) {
  {
    std::lock_guard lock(s->mu);
    const auto& st = s->status.state;
    // Test and change happen under one lock, so of two simultaneous callers only one starts a job.
    // "ready" refuses as well, because a new check would drop the downloaded package.
    if (st == "checking" || st == "downloading" || st == "installing" || st == "ready") return;
    s->status.state = "checking";
    s->status.error.reset();
  }
  emit_update_status(app, *s);
  app.scheduler.runJob<bool>(
      [&app, s, automaticDownload] {
        check_for_update(app, s, automaticDownload);
        return true;
      },
      [&app, s](JobOutcome<bool> o) {
        // The job returns true even after a failed check, so the precise error set there is not
        // replaced by this general one.
        if (!o.value) set_update_error(app, *s, update_error::kCheckFailed);
      });
}

}  // namespace kv::desktop
