#!/usr/bin/env bash
# Writes tests/mcp/golden/tools-list.raw from the tool table: the result of tools/list as the built
# MCP server publishes it, byte for byte. The MCP tests compare the program with this file and take
# the tools' number, names and order from it, as does the catalogue's unit test; run this after a
# change to the table (runtime/cmd/kestrelvane-mcp/tools.cpp, project_tools.cpp) and read the diff.
#   scripts/dev/mcp_tools_golden.sh [build-dir]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
program=$build/bin/kestrelvane-mcp
[[ -x $program ]] || { echo "mcp_tools_golden: no $program (build the tree first)" >&2; exit 2; }
lines=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"golden","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | timeout 30 "$program")
reply=$(sed -n 2p <<<"$lines")
head='{"jsonrpc":"2.0","id":1,"result":'
if [[ $reply != "$head"*'}' ]]; then
  echo "mcp_tools_golden: unexpected reply to tools/list: ${reply:0:200}" >&2
  exit 1
fi
body=${reply#"$head"}
printf '%s\n' "${body%\}}" >"$root/tests/mcp/golden/tools-list.raw"
echo "mcp_tools_golden: wrote tests/mcp/golden/tools-list.raw"
