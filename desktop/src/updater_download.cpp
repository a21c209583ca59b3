// The package download: held in memory, bounded to 256 MiB, progress at most every 200 ms,
// verified against the release's signature before it becomes the held package.
#include "desktop/src/updater_flow.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/src/updater_http.hpp"

#include <chrono>
#include <cstdint>

#include <sys/mman.h>

namespace kv::desktop {

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// Asks for huge pages over the whole 2 MiB blocks of a large buffer: filling hundreds of MiB of
// fresh memory otherwise takes one page fault per 4 KiB, which costs more than the transfer
// itself. Only advice: the buffer works the same when it is not taken.
void adviseHugePages(char* data, size_t bytes) {
  constexpr uintptr_t kHuge = 2 << 20;
  auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::optional<CommandError> download_update(AppState& app, const std::shared_ptr<UpdateState>& s,
                                            const UpdateRelease& release, std::shared_ptr<std::string>& buffer) {
  if (auto e = validateRelease(s->config, release.version, release.url, release.signature.size())) return e;
  std::optional<CommandError> stop;
  std::optional<uint64_t> announced;
  auto lastEvent = std::chrono::steady_clock::now();
  HttpsGet get;
  get.url = release.url;
  get.caFile = s->config.caFile;
  get.connectTimeoutMs = 15000;
  get.totalTimeoutMs = 600000;
  get.onHead = [&](long status, std::optional<uint64_t> length) {
    if (status != 200) {
      stop = status >= 400 && status <= 599 ? update_error::kDownloadFailed : update_error::kDownloadUnexpected;
      return false;
    }
    if (length && (*length == 0 || *length > kMaxPackageBytes)) {
      stop = update_error::kSizeInvalid;
      return false;
    }
    announced = length;
    // The buffer is reserved once, never regrown: a regrowth would copy the bytes into a block
    // twice the size and so hold up to twice the limit for a moment. Without an announced length
    // the whole limit is reserved; untouched pages of the reservation take no memory.
    buffer->reserve(length ? *length : kMaxPackageBytes);
    adviseHugePages(buffer->data(), buffer->capacity());
    return true;
  };
  get.onBody = [&](std::string_view chunk) {
    if (buffer->size() + chunk.size() > kMaxPackageBytes) {
      stop = update_error::kSizeExceeded;
      return false;
    }
    buffer->append(chunk);
    {
      std::lock_guard lock(s->mu);
      s->status.downloadedBytes = buffer->size();
      s->status.totalBytes = announced;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastEvent >= kProgressEvery) {
      emit_update_status(app, *s);
      lastEvent = now;
    }
    return true;
  };
  HttpsOutcome out = httpsGet(get);
  if (!out.built) return update_error::kDownloadStart;
  if (stop) return stop;
  if (!out.headSeen) return update_error::kDownloadFailed;
  // A body shorter than announced is left to the signature, which decides.
  if (!out.completed && !out.cutShort) return update_error::kDownloadBroken;
  return verifyUpdateSignature(s->config, *buffer, release.signature, release.version);
}

}  // namespace

void begin_update_download(AppState& app, const std::shared_ptr<UpdateState>& s) {
  UpdateRelease release;
  {
    std::lock_guard lock(s->mu);
    const auto& st = s->status.state;
    if (st == "checking" || st == "downloading" || st == "installing" || st == "ready" || !s->release) return;
    release = *s->release;
    s->status.state = "downloading";
    s->status.downloadedBytes = 0;
    s->status.totalBytes.reset();
    s->status.error.reset();
  }
  emit_update_status(app, *s);
  app.scheduler.runJob<bool>(
      [&app, s, release = std::move(release)] {
        auto buffer = std::make_shared<std::string>();
        if (auto e = download_update(app, s, release, buffer)) {
          buffer.reset();
          set_update_error(app, *s, *e);
          return false;
        }
        {
          std::lock_guard lock(s->mu);
          s->package = std::move(buffer);
          s->status.state = "ready";
        }
        emit_update_status(app, *s);
        return true;
      },
      [&app, s](JobOutcome<bool> o) {
        if (!o.value) set_update_error(app, *s, update_error::kDownloadBroken);
      });
}

}  // namespace kv::desktop
