/*
 * Reads, stores and removes one vault key per account through libsecret's blocking calls. Each of
 * these calls sets up a CancelAfter and hands its cancellable to libsecret, so that a watchdog
 * thread can break off the wait; the thread is joined before the call returns. Errors pass through
 * failed(), which frees them and keeps only the fact of failure. Key bytes travel in a
 * SecretBuffer on the caller's side and in a SecretValue on libsecret's side.
 */
#include "desktop/src/keychain_secret.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::desktop {
namespace {

const SecretSchema* vaultSchema() {
  static const SecretSchema schema = {
      kKeychainSchema,
      SECRET_SCHEMA_NONE,  // the item carries xdg:schema, and lookups match it
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GCancellable that a watchdog thread cancels when the deadline passes first.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::seconds deadline) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      // The predicate is tested before the first sleep, so a call that finishes before this thread
      // starts to wait still ends it at once, without a cancel.
      if (!done_cv_.wait_for(lock, deadline, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The join must come before the unref: until the thread has ended, it may still call
    // g_cancellable_cancel on the object.
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  GCancellable* get() { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Errors are only told apart from success: their texts go nowhere.
bool failed(GError* error) {
  if (!error) return false;
  g_error_free(error);
  return true;
}

// The HANDLED result tells GLib that the message is dealt with, so it does not fall back to its
// default writer.
GLogWriterOutput dropLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

}  // namespace

void silence_glib_logging() { g_log_set_writer_func(dropLog, nullptr, nullptr); }

KeychainStatus keychain_read(const std::string& account, SecretBuffer& key, std::chrono::seconds deadline) {
  CancelAfter cancel(deadline);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(vaultSchema(), cancel.get(), &error, "account",
                                                          account.c_str(), nullptr);
  if (failed(error)) {
    if (value) secret_value_unref(value);
    return KeychainStatus::kUnavailable;
  }
  if (!value) return KeychainStatus::kNotFound;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Stands for an item with no bytes or with a length other than 32; the branch below is the one
  // way to kOk.
  KeychainStatus status = KeychainStatus::kInvalidValue;
  if (bytes && length == kKeychainKeyBytes) {
    key = SecretBuffer(kKeychainKeyBytes);
    key.append(std::string_view(bytes, length));
    status = KeychainStatus::kOk;
  }
  // The value lives in libsecret's secure memory; clear it before it goes back there.
  if (bytes && length) wipeBytes(const_cast<gchar*>(bytes), length);
  secret_value_unref(value);
  return status;
}

KeychainStatus keychain_write(const std::string& account, const SecretBuffer& key, std::chrono::seconds deadline) {
  // A key of the wrong length is refused before the service is contacted, so no item is stored
  // that keychain_read would then call invalid.
  if (key.size() != kKeychainKeyBytes) return KeychainStatus::kUnavailable;
  CancelAfter cancel(deadline);
  // secret_value_new copies the bytes into libsecret's secure memory.
  SecretValue* value = secret_value_new(key.view().data(), static_cast<gssize>(key.size()), "application/octet-stream");
  std::string label = "Kestrelvane vault key (" + account + ")";
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(vaultSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      cancel.get(), &error, "account", account.c_str(), nullptr);
  secret_value_unref(value);
  // failed() comes first so that an error is freed whatever `stored` says.
  if (failed(error) || !stored) return KeychainStatus::kUnavailable;
  return KeychainStatus::kOk;
}

KeychainStatus keychain_delete(const std::string& account, std::chrono::seconds deadline) {
  CancelAfter cancel(deadline);
  GError* error = nullptr;
  // FALSE without an error: there was nothing to remove.
  (void)secret_password_clear_sync(vaultSchema(), cancel.get(), &error, "account", account.c_str(), nullptr);
  return failed(error) ? KeychainStatus::kUnavailable : KeychainStatus::kOk;
}

}  // namespace kv::desktop
