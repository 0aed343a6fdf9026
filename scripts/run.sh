#!/usr/bin/env bash
# Installs the packages the build needs that are missing, builds the
# programs (Release) and runs vantrel.
# Usage: scripts/run.sh [vantrel words...]   (default: version, then usage)
# VT_CCACHE=0 builds without the compiler cache; VT_WERROR=ON fails the
# build on a warning (as in CI).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh programs
configure=(-DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF -DVT_WERROR="${VT_WERROR:-OFF}")
# The compiler cache where one is installed (see scripts/test.sh).
if command -v ccache >/dev/null 2>&1 && [ "${VT_CCACHE:-1}" != "0" ]; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # Sources read the precompiled headers, which the cache only takes so.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
cmake -S . -B build/release -G Ninja "${configure[@]}" >/dev/null
# vantrel-guard, the exec guard's program, is built beside vantrel: the gate
# looks for it there.
cmake --build build/release -j "$(nproc)" --target vantrel vantrel-guard marrowbay-desktop
if [ $# -eq 0 ]; then
  build/release/apps/vantrel/vantrel version
  build/release/apps/vantrel/vantrel help || true
else
  exec build/release/apps/vantrel/vantrel "$@"
fi
