// The vault's part of an SSH login: the saved credentials of a connection filled in before it
// connects, and the credentials that worked remembered after it. Both take cloudMu (and mu
// briefly after it); neither is called with mu held.
#pragma once

#include "base/errors.hpp"
#include "src/catalog_types.hpp"

#include <string>

namespace kv {

class Server;

// The request's credentials, completed from the vault unless it names its own.
Result<Auth> vaultAuth(Server& s, const Connection& conn, const Auth& request);
Err rememberVaultAuth(Server& s, const Connection& conn, const Auth& auth, const std::string& fingerprint);

}  // namespace kv
