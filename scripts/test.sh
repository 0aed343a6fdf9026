#!/usr/bin/env bash
# Installs what is missing, builds everything in Debug with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test. Fails on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs="$(nproc)"
build="${VT_BUILD_DIR:-build/asan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Unit-test programs run as batches of cases rather than a process per case
# (see vt_test_batches in cmake/vt.cmake); `ctest -R` by hand still lists
# every case on its own.
export VT_TEST_BATCHES=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

# Windows platform layer: cross-built with mingw-w64 and run under wine.
if [ -x scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi
