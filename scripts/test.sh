#!/usr/bin/env bash
# Installs what is missing, builds everything in Debug with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test. Fails on any failure.
# Ends with the run's budget: build and test times (wall and CPU) and the
# slowest tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Wall and CPU time of each step for the budget. The CPU time is what this
# shell's finished children used (user and system, theirs and their
# children's), read from /proc in clock ticks.
ticks="$(getconf CLK_TCK)"
children_cpu() {
  local s
  s="$(</proc/$$/stat)"
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  echo $(( ${14} + ${15} ))
}
steps=()
step_start() { step_wall="$EPOCHREALTIME"; step_cpu="$(children_cpu)"; }
step_end() {
  local wall cpu
  wall="$(awk -v a="$step_wall" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  cpu="$(awk -v a="$step_cpu" -v b="$(children_cpu)" -v t="$ticks" 'BEGIN { printf "%.1f", (b - a) / t }')"
  steps+=("$1" "$wall" "$cpu")
}

step_start
bash scripts/install-deps.sh
step_end install

jobs="$(nproc)"
build="${VT_BUILD_DIR:-build/asan}"
configure=(-DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BENCH=OFF -DVT_WERROR=ON)
# The compiler cache where one is installed (it is not one of the
# dependencies: a fresh machine builds without it). Paths below the tree are
# hashed relative to it, so another clone of the tree finds the same entries.
if command -v ccache >/dev/null 2>&1 && [ "${VT_CCACHE:-1}" != "0" ]; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # Sources read the precompiled headers, which the cache only takes so.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
step_start
cmake -S . -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
step_end build

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Unit-test programs run as batches of cases rather than a process per case
# (see vt_test_batches in cmake/vt.cmake); `ctest -R` by hand still lists
# every case on its own.
export VT_TEST_BATCHES=1
report="$root/$build/test-report.xml"
rm -f "$report"
step_start
set +e
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 --output-junit "$report"
status=$?
set -e
step_end tests

# Windows: the programs and their dependencies cross-built with mingw-w64
# (as far as their sources compile for Windows yet), then the platform
# layer's tests and the programs under wine.
if [ "$status" -eq 0 ]; then
  step_start
  set +e
  # Unoptimised: the wine tests need no speed, and the build takes half the time.
  VT_JOBS="$jobs" VT_BUILD_TYPE=None VT_WERROR=ON bash scripts/build-windows.sh
  status=$?
  set -e
  step_end windows-build
  step_start
  set +e
  VT_JOBS="$jobs" VT_BUILD_DIR="$build" VT_WERROR=ON bash scripts/test-windows.sh
  windows_status=$?
  set -e
  step_end windows
  if [ "$windows_status" -ne 0 ]; then status=$windows_status; fi
fi

python3 scripts/test-budget.py "$report" "$root" "${steps[@]}" || true
exit "$status"
