#!/usr/bin/env bash
# Installs the real coding-agent programs from the npm registry into a cache
# folder for the peer tests:
#
#     npm-cache.sh CACHE_DIR [PACKAGE[@VERSION]...]
#
# Without packages it installs the Runtimes below; other peer tests name
# their own (a pinned version after "@").
#
# Exit 0: CACHE_DIR/node_modules/.bin holds the programs and CACHE_DIR/ready
# names each installed package with its version. Exit 77 (the skip code the
# peer tests share): node/npm missing or the registry cannot be reached; the
# reason is printed and CACHE_DIR/skipped holds it. Anything else is a failure.
#
# Versions are pinned to the ones the suite last passed with, so that a
# release upstream does not change what a clean build tests; moving a pin is
# a change of its own, made after the suite passed with VT_PEER_LATEST=1
# (every package at its newest release that runs on this node).
#
# A cache that already holds every package at its pinned version is reused
# without asking the registry again; VT_PEER_REFRESH=1 installs afresh.
set -uo pipefail

cache="${1:?usage: npm-cache.sh CACHE_DIR [PACKAGE...]}"
shift
packages=(
  @anthropic-ai/claude-code@2.1.348
  @openai/codex@0.177.3
  @google/gemini-cli@0.72.0
  @qwen-code/qwen-code@0.15.10
  opencode-ai@1.19.5
  @earendil-works/pi-coding-agent@0.74.2
)
if [ $# -gt 0 ]; then packages=("$@"); fi
# The folder of a package in node_modules: its name without a version.
folder() { local p="$1"; case "$p" in @*/*@*) echo "${p%@*}" ;; @*) echo "$p" ;; *@*) echo "${p%@*}" ;; *) echo "$p" ;; esac; }
# The pinned version of a package, or nothing.
pin() { local p="$1" f; f="$(folder "$p")"; [ "$f" != "$p" ] && echo "${p#"$f"@}"; }
if [ "${VT_PEER_LATEST:-0}" = "1" ]; then
  for i in "${!packages[@]}"; do packages[i]="$(folder "${packages[i]}")"; done
  VT_PEER_REFRESH=1
fi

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
  local p v
  for p in "${packages[@]}"; do
    [ -f "$cache/node_modules/$(folder "$p")/package.json" ] || return 1
    v="$(pin "$p")"
    if [ -n "$v" ]; then grep -qxF "$(folder "$p") $v" "$cache/ready" || return 1; fi
  done
}

if [ "${VT_PEER_REFRESH:-0}" != "1" ] && have_all; then
  echo "peer npm cache reused: $cache"
  cat "$cache/ready"
  exit 0
fi

command -v node >/dev/null 2>&1 || skip "node is not installed"
command -v npm >/dev/null 2>&1 || skip "npm is not installed"

# A quick question first, so an unreachable registry costs seconds, not the
# whole install timeout.
if ! timeout 30 npm view --silent @openai/codex version >/dev/null 2>&1; then
  skip "the npm registry cannot be reached"
fi

export npm_config_cache="$cache/.npm"
if ! timeout 900 npm install --prefix "$cache" --no-audit --no-fund --no-save \
     --loglevel=error "${packages[@]}" >"$cache/install.log" 2>&1; then
  if grep -qiE 'ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|network' "$cache/install.log"; then
    tail -5 "$cache/install.log"
    skip "the npm registry stopped answering during the install"
  fi
  echo "npm install failed:" >&2
  tail -30 "$cache/install.log" >&2
  exit 1
fi

{
  for p in "${packages[@]}"; do
    v="$(node -e 'process.stdout.write(require(process.argv[1]).version)' \
           "$cache/node_modules/$(folder "$p")/package.json" 2>/dev/null)" || v="?"
    echo "$(folder "$p") $v"
  done
} >"$cache/ready.tmp" && mv "$cache/ready.tmp" "$cache/ready"
# The download cache is only needed during the install; the installed
# programs stay in node_modules.
rm -rf "$cache/.npm"
echo "peer npm cache ready: $cache"
cat "$cache/ready"
