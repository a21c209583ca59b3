// The user's wording of libssh's login refusals: the texts libssh 0.10 gives, each with the cause
// it stands for; any other text passes unchanged.
#include "src/ssh_login_terms.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Values from the library's text must appear in the user's wording, such as the 768 bits or the
// server's list, while the client's list is left out. The two size messages differ by little but
// concern different keys: "key type of size" leads to the user's own key, and "key of size" to the
// server's host key.
TEST(SshLoginTerms, LibraryWordsBecomeTheUsersTerms) {
  // In the key exchange rows the server's list is filtered by entry: of the three names that start
  // with diffie-hellman-group14-sha1 only that one remains. When the list holds nothing but a
  // marker, the whole "(the server offers: ...)" part is dropped, so no empty list is shown.
  struct Case {
    std::string library, shown;
  } cases[] = {
      {"The key algorithm 'ssh-rsa' is not allowed to be used by PUBLICKEY_ACCEPTED_TYPES configuration option",
       "the server takes this RSA key only with SHA-1 signatures (ssh-rsa), which are not used because they are "
       "unsafe; use an Ed25519 or ECDSA key, or let the server accept RSA keys with rsa-sha2-256 or rsa-sha2-512"},
      {"The key algorithm 'ssh-dss' is not allowed to be used by PUBLICKEY_ACCEPTED_TYPES configuration option",
       "the server takes this key only with ssh-dss signatures, which are not used because they are unsafe; use an "
       "Ed25519 or ECDSA key"},
      {"The 'rsa-sha2-512' key type of size 768 is not allowed by RSA_MIN_SIZE",
       "this RSA key has only 768 bits; RSA keys of fewer than 1024 bits are refused as unsafe: use a key of at "
       "least 2048 bits, or an Ed25519 key"},
      {"The 'ssh-rsa' key of size 768 is not allowed by RSA_MIN_SIZE",
       "the server's RSA host key has only 768 bits; RSA keys of fewer than 1024 bits are refused as unsafe"},
      {"kex error : no match for method server host key algo: server [ssh-rsa], client "
       "[ssh-ed25519,rsa-sha2-512,rsa-sha2-256]",
       "the server offers no host key type that is used here (the server offers: ssh-rsa)"},
      {"kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client [curve25519-sha256]",
       "the server offers no key exchange method that is used here (the server offers: diffie-hellman-group1-sha1)"},
      // The markers a server lists among its key exchange methods are no method it offers.
      {"kex error : no match for method kex algos: server [diffie-hellman-group14-sha1,ext-info-s,"
       "kex-strict-s-v00@openssh.com], client [curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com]",
       "the server offers no key exchange method that is used here (the server offers: diffie-hellman-group14-sha1)"},
      {"kex error : no match for method kex algos: server [kex-strict-s-v00@openssh.com], client [curve25519-sha256]",
       "the server offers no key exchange method that is used here"},
      {"Access denied for 'publickey'. Authentication that can continue: publickey",
       "Access denied for 'publickey'. Authentication that can continue: publickey"},
      {"timed out after 15 seconds", "timed out after 15 seconds"},
  };
  // Whole strings are compared, so a change of wording has to be made here too. In the last two
  // rows both texts are equal, which checks the pass-through.
  for (const auto& c : cases) EXPECT_EQ(loginFailureInUserTerms(c.library), c.shown) << c.library;
}

}  // namespace
}  // namespace kv
