#!/bin/sh
# The desktop's layer rule: no file under desktop/core includes desktop/src or desktop/shell (the
# core holds the interfaces; the bodies and the toolkit sit above it). Prints each include that
# breaks the rule and fails. Usage: core_layer_rule.sh <source root>
core="$1/desktop/core"
[ -d "$core" ] || { echo "core_layer_rule.sh: no folder $core" >&2; exit 2; }
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]desktop/(src|shell)/' "$core"; then
  echo "desktop/core must not include desktop/src or desktop/shell" >&2
  exit 1
fi
exit 0
