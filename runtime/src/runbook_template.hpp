// Where a runbook command may hold {{parameter}} placeholders. Runbook preparation replaces each
// placeholder by its value as one single-quoted shell word; that is safe only where the shell
// takes the quoted word as plain data, so the template is refused wherever it would not.
#pragma once

#include "base/errors.hpp"

#include <string_view>

namespace kv {

// None, or INVALID_PARAMS: "Parameterized runbooks do not support shell here-documents" when the
// command has "<<" and a placeholder; "Use {{parameters}} outside quotes and comments; values are
// quoted automatically" for a placeholder
//  - inside quotes ("…", '…', `…`, $'…'), after a backslash, or in a comment;
//  - directly after an unescaped "$" (bash would read "$'" as an escape-decoding quote);
//  - inside ${…}, $((…)), ((…)), $[…], [[…]], or a […] opened in the middle of a word (bash
//    evaluates the value there as arithmetic, where a[$(cmd)] runs cmd), nesting counted, also
//    through a $(…) inside them;
//  - anywhere in a simple command whose command word is `let`.
// What a scan of the text cannot see stays out of reach: a variable declared as an integer
// elsewhere (`declare -i n; n={{a}}`) evaluates the quoted value as arithmetic all the same.
Err validateRunbookTemplate(std::string_view command);

}  // namespace kv
