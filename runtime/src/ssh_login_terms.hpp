// A failed login's cause in the user's terms. libssh reports why it refused a login by its own
// rules only as text that names its option settings (PUBLICKEY_ACCEPTED_TYPES, RSA_MIN_SIZE) or its
// negotiation tables; this turns the texts it is known to give into what the user can act on.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The user's wording of a libssh login error text; any other text is returned as it is.
std::string loginFailureInUserTerms(std::string_view libraryText);

}  // namespace kv
