#!/usr/bin/env bash
# Installs what is missing, builds the programs (Release) and runs vantrel.
# Usage: scripts/run.sh [vantrel words...]   (default: version, then usage)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target vantrel
if [ $# -eq 0 ]; then
  build/release/apps/vantrel/vantrel version
  build/release/apps/vantrel/vantrel help || true
else
  exec build/release/apps/vantrel/vantrel "$@"
fi
