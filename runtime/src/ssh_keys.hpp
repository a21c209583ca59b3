// SSH key material: Ed25519 key pairs, authorized_keys lines, SHA-256 fingerprints, and the
// unencrypted "openssh-key-v1" private key file. Key blobs are in the wire form of ssh_wire.hpp.
#pragma once

#include "base/errors.hpp"
#include "src/ssh_wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The algorithm name at the start of a public key blob; empty when the blob has none.
std::string keyTypeOfBlob(std::string_view blob);
// "<type> <padded standard base64 of blob>", the type read from the blob.
std::string authorizedKeyLine(std::string_view blob);
// "SHA256:" + unpadded standard base64 of the blob's SHA-256 digest.
std::string fingerprintSHA256(std::string_view blob);

inline constexpr std::string_view kEd25519 = "ssh-ed25519";

// An Ed25519 key pair. The seed is overwritten with zeros when the pair goes away.
struct Ed25519Key {
  std::string seed;       // 32 secret bytes
  std::string publicKey;  // 32 bytes

  Ed25519Key() = default;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  ~Ed25519Key();
};

// A new key pair from the system's cryptographic random source.
Err generateEd25519Key(Ed25519Key& out);
// string "ssh-ed25519", string public key.
std::string ed25519PublicBlob(std::string_view publicKey);

inline constexpr std::string_view kOpenSSHKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpenSSHKeyEnd = "-----END OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpenSSHKeyMagic{"openssh-key-v1\0", 15};

// The private key file: "openssh-key-v1", cipher and kdf "none", random check numbers, `comment`
// as the key's comment, PEM armour with 64 base64 characters a line and LF line ends. The text is
// secret: the caller wipes it (wipeString) when done.
std::string openSSHPrivateKeyFile(const Ed25519Key& key, std::string_view comment);

}  // namespace kv
