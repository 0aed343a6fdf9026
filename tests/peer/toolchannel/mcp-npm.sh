#!/usr/bin/env bash
# Installs the MCP client programs that the tool-server peer tests drive:
# the official TypeScript SDK (its stdio client), the inspector's
# command-line mode (0.15, the last release that runs on Node 20) and the reference filesystem server (for the benchmark).
#
#     mcp-npm.sh CACHE_DIR
#
# Exit 0: CACHE_DIR/ready lists the packages. Exit 77 (the peer skip code):
# node/npm missing or the registry unreachable; CACHE_DIR/skipped says why.
set -uo pipefail

cache="${1:?usage: mcp-npm.sh CACHE_DIR}"
packages=(
  @modelcontextprotocol/sdk
  @modelcontextprotocol/inspector@0.15.0
  @modelcontextprotocol/server-filesystem
)

mkdir -p "$cache"
rm -f "$cache/skipped"

skip() {
  echo "peer tests skipped: $*"
  echo "$*" >"$cache/skipped"
  rm -f "$cache/ready"
  exit 77
}

have_all() {
  [ -f "$cache/ready" ] || return 1
  for p in "${packages[@]}"; do
    [ -f "$cache/node_modules/${p%@[0-9]*}/package.json" ] || return 1
  done
}

if [ "${VT_PEER_REFRESH:-0}" != "1" ] && have_all; then
  cat "$cache/ready"
  exit 0
fi

command -v node >/dev/null 2>&1 || skip "node is not installed"
command -v npm >/dev/null 2>&1 || skip "npm is not installed"
if ! timeout 30 npm view --silent @modelcontextprotocol/sdk version >/dev/null 2>&1; then
  skip "the npm registry cannot be reached"
fi

export npm_config_cache="$cache/.npm"
if ! timeout 600 npm install --prefix "$cache" --no-audit --no-fund --no-save --engine-strict=false \
     --loglevel=error "${packages[@]}" >"$cache/install.log" 2>&1; then
  cat "$cache/install.log" >&2
  echo "npm install of the MCP clients failed" >&2
  exit 1
fi

: >"$cache/ready"
for p in "${packages[@]}"; do
  p="${p%@[0-9]*}"
  v=$(node -p "require('$cache/node_modules/$p/package.json').version" 2>/dev/null)
  echo "$p $v" >>"$cache/ready"
done
cat "$cache/ready"
