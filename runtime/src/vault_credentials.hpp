// The vault's part of an SSH login: the saved credentials of a connection filled in before it
// connects, and the credentials that worked remembered after it. Both take cloudMu (and mu
// briefly after it); neither is called with mu held.
#pragma once

#include "base/errors.hpp"
#include "src/catalog_types.hpp"
#include "src/method_rows.hpp"

#include <string>

namespace kv {

// What remembering reaches: the account and the vault (cloudMu, held throughout), and the
// catalogue, which must still hold the connection as it was when SSH connected (mu, briefly).
using VaultCredentialReach = Reach<CloudState, VaultState, CatalogState>;

// The request's credentials, completed from the vault unless it names its own.
Result<Auth> vaultAuth(const Reach<CloudState, VaultState>& s, const Connection& conn, const Auth& request);
Err rememberVaultAuth(const VaultCredentialReach& s, const Connection& conn, const Auth& auth,
                      const std::string& fingerprint);

}  // namespace kv
