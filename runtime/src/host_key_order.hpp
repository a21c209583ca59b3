// Which host-key algorithms a login asks the server for, and in what order. The server presents
// the key of the first algorithm on our list that it has, and a known host is checked against its
// recorded key only: a host recorded by its RSA key that gains an Ed25519 key must still be asked
// for the RSA one. So the algorithms of the recorded keys come first, then the rest of libssh's
// own preference; a host with no record gets libssh's preference unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// libssh 0.10's preference when it is given none (and no known_hosts of its own), strongest first.
inline constexpr std::string_view kLibsshHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
    "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";

// The key type that an algorithm's host key carries: "ssh-rsa" for rsa-sha2-512 and rsa-sha2-256
// (a recorded "ssh-rsa" key is presented under either), the algorithm's own name otherwise.
std::string_view hostKeyTypeOfAlgorithm(std::string_view algorithm);

// libssh's preference with the algorithms of `recordedTypes` (key types as known_hosts records
// them) moved to the front, each group in libssh's order; empty when nothing is recorded, which
// leaves libssh's choice alone. Types libssh does not offer are left out.
std::string hostKeyAlgorithms(const std::vector<std::string>& recordedTypes);

}  // namespace kv
