// The vault's private-key check: libssh's key reader, with a passphrase callback that notes the
// request and declines, since libssh reports an encrypted key and a broken one alike.
#include "src/vault_private_key.hpp"

#include "base/wipe.hpp"
#include "src/heap_wipe.hpp"

#include <libssh/libssh.h>

#include <string>

namespace kv {
namespace {

int declinePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

PrivateKeyParse parsePrivateKeyText(std::string_view text) {
  // libssh copies and decodes the key text into blocks it frees without clearing.
  FreedMemoryWipe wipeFreed;
  std::string terminated(text);
  bool asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(terminated.c_str(), nullptr, declinePassphrase, &asked, &key);
  wipeCapacity(terminated);
  if (key) ssh_key_free(key);
  if (rc == SSH_OK) return PrivateKeyParse::kParsed;
  return asked ? PrivateKeyParse::kNeedsPassphrase : PrivateKeyParse::kInvalid;
}

}  // namespace kv
