#!/usr/bin/env bash
# CI: installs what is missing, builds everything in Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer (with GCC, the compiler of
# a user's build) and runs every test, checks that the benchmarks compile,
# and builds the programs for Windows and runs them under wine. Warnings are
# errors in every build. Fails on any failure.
#
# Work that waits on the network, or that no test waits for, runs beside
# the sanitizer build and the tests:
#   - the packages of the tests, then the npm programs the peer and browser
#     tests install (their fixtures then find them in place);
#   - the Windows build, at the lowest priority (nice 19): it takes the
#     cores only when the build and the tests leave them idle (a link, a
#     test that sleeps or waits on a child, a test that runs alone);
#   - with VT_CC=clang, GCC's build of the programs in the Release
#     configuration, unoptimised, the same way (GCC, the compiler of a
#     user's build, must take every source and link the programs).
# Each run starts from nothing, as on a fresh machine: the Windows
# dependencies are built from their sources (no copy kept from an earlier
# run), each with only what the programs use.
# Ends with the run's budget: each step's wall and CPU time, the run's own
# wall time and the slowest tests.
#
# Environment: VT_BUILD_DIR (default build/asan), VT_CCACHE=0 (build without
# the compiler cache), VT_WINDOWS=0 (no Windows build nor wine tests),
# VT_CC=clang (the sanitizer build with Clang, which install-deps.sh clang
# installs; it compiles this tree in half GCC's time), VT_RELEASE=0/1 (GCC's
# Release build of the programs left out or made; made with VT_CC=clang).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

jobs="$(nproc)"
build="${VT_BUILD_DIR:-build/asan}"
logs="$root/build/ci"
steps_file="$logs/steps"
export VT_WERROR=ON

# --- Steps and their cost ----------------------------------------------------

ticks="$(getconf CLK_TCK)"
# The CPU ticks (user and system) of the finished children of process $1,
# theirs and their children's, from /proc.
children_cpu() {
  local s
  s="$(</proc/"$1"/stat)"
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  echo $(( ${14} + ${15} ))
}

# timed NAME COMMAND...: runs COMMAND in a subshell of its own and records
# the step's wall and CPU time (all COMMAND started and waited for) and its
# exit code in $steps_file. Returns the exit code.
timed() {
  local name="$1"
  shift
  (
    set +e
    start="$EPOCHREALTIME"
    "$@"
    rc=$?
    me="$BASHPID"
    awk -v n="$name" -v a="$start" -v b="$EPOCHREALTIME" -v c="$(children_cpu "$me")" -v t="$ticks" -v rc="$rc" \
      'BEGIN { printf "%s %.1f %.1f %d\n", n, b - a, c / t, rc }' >>"$steps_file"
    exit "$rc"
  )
}

# Background lanes run in a process group of their own (setsid), so that a
# run that stops early stops them with everything they started.
lanes=()
stop_lanes() {
  local pid
  for pid in "${lanes[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap stop_lanes EXIT
# mark NAME / wait_mark NAME PID: a lane says a stage is over (the file holds
# its exit code); the main line waits for it, or for the lane's end.
mark() { echo "$2" >"$logs/$1.done"; }
wait_mark() {
  while [ ! -e "$logs/$1.done" ]; do
    if ! kill -0 "$2" 2>/dev/null; then echo 1 >"$logs/$1.done"; break; fi
    sleep 1
  done
  return "$(<"$logs/$1.done")"
}

# --- What each step does -----------------------------------------------------

configure=(-DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BENCH=ON -DVT_BENCH_CHECK_ONLY=ON -DVT_WERROR=ON)
# GCC, the system's compiler (c++ and cc), unless VT_CC=clang: then Clang with its
# sanitizer runtimes (install-deps.sh clang), and GCC still builds the
# programs beside it (VT_RELEASE).
install_sets=(programs build)
release="${VT_RELEASE:-0}"
case "${VT_CC:-gcc}" in
  gcc) ;;
  clang)
    configure+=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
    install_sets+=(clang)
    release="${VT_RELEASE:-1}"
    ;;
  *) echo "test.sh: VT_CC is gcc or clang, not '$VT_CC'" >&2; exit 2 ;;
esac
# The compiler cache where one is installed (it is not one of the
# dependencies: a fresh machine builds without it). Paths below the tree are
# hashed relative to it, so another clone of the tree finds the same entries.
launcher=()
if command -v ccache >/dev/null 2>&1 && [ "${VT_CCACHE:-1}" != "0" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  configure+=("${launcher[@]}")
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  # Sources read the precompiled headers, which the cache only takes so.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi

# Unit-test programs run as batches of cases rather than a process per case
# (see vt_test_batches in cmake/vt.cmake); `ctest -R` by hand still lists
# every case on its own.
export VT_TEST_BATCHES=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

npm_fixtures='^(peer_npm_install|peer_mcp_npm_install|browser_npm_install)$'

# The lane of the tests' packages and npm programs (node and npm come with
# the machine): the network, mostly, both at once.
lane_installs() {
  set +e
  timed npm ctest --test-dir "$build" -R "$npm_fixtures" -j 2 --output-on-failure >"$logs/npm.log" 2>&1 &
  local npm=$!
  timed install-tests bash scripts/install-deps.sh tests >"$logs/install-tests.log" 2>&1
  mark install-tests $?
  wait "$npm"
  mark npm $?
}

# The lane of the builds no test waits for, at the lowest priority. The
# Windows build needs the tests' packages (mingw-w64, the source packages).
# It is built at -O1, its dependencies too: the wine tests need no speed,
# and the sources compile as fast as unoptimised, but into a tenth of the
# sections and symbols, which the Windows archiver and linker spend most of
# their time on (unoptimised, the links and archives took half of this
# build). Then GCC builds the programs in the Release configuration without
# the optimiser, which shows that GCC takes every source of a user's build
# and that its link holds.
lane_builds() {
  set +e
  # The lane is a session of its own (setsid), which Linux schedules as a
  # group of its own, given as much CPU as the main line whatever the nice
  # value of its processes: the group itself is given the lowest priority
  # (measured on two cores: the Windows build took half of them from the
  # sanitizer build before, an eighth after).
  echo 19 2>/dev/null >/proc/self/autogroup || true
  if [ "${VT_WINDOWS:-1}" != "0" ]; then
    wait_mark install-tests "$installs" &&
      timed windows-build nice -n 19 bash -c '
        VT_JOBS="$1" VT_BUILD_TYPE=None VT_CXXFLAGS=-O1 VT_DEPS_OPT=-O1 VT_WINDOWS_DEPS_CACHE=none \
          bash scripts/build-windows.sh &&
        VT_JOBS="$1" VT_BUILD_DIR="$2" bash scripts/test-windows.sh --build' _ "$jobs" "$build" \
        >"$logs/windows-build.log" 2>&1
    mark windows-build $?
  fi
  if [ "$release" != "0" ]; then
    timed release nice -n 19 bash -c '
      cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF \
        -DVT_WERROR=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
        -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG "$@" >/dev/null &&
        cmake --build build/release-check -j "$0" --target vantrel vantrel-guard marrowbay-desktop &&
        build/release-check/apps/vantrel/vantrel version' "$jobs" "${launcher[@]}" >"$logs/release.log" 2>&1
    mark release $?
  fi
}

# show LOG: a lane's log, when its step failed.
show() { echo "--- $1"; [ ! -f "$logs/$1.log" ] || tail -n 60 "$logs/$1.log"; echo "---"; }

# --- The run -------------------------------------------------------------------

run_start="$EPOCHREALTIME"
rm -rf "$logs"
mkdir -p "$logs"

timed install bash scripts/install-deps.sh "${install_sets[@]}"
cmake -S . -B "$build" -G Ninja "${configure[@]}" >/dev/null

setsid bash -c "$(declare -f timed children_cpu mark lane_installs); $(declare -p build logs steps_file ticks npm_fixtures);"'
  lane_installs' </dev/null &
installs=$!
lanes+=("$installs")
setsid bash -c "$(declare -f timed children_cpu mark wait_mark lane_builds); $(declare -p build logs steps_file ticks jobs installs launcher release);"'
  lane_builds' </dev/null &
builds=$!
lanes+=("$builds")

timed build cmake --build "$build" -j "$jobs"

status=0
wait_mark install-tests "$installs" || { show install-tests; status=1; }
wait_mark npm "$installs" || show npm  # the fixtures try again and say why
report="$root/$build/test-report.xml"
rm -f "$report"
timed tests ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 --output-junit "$report" ||
  status=1

if [ "${VT_WINDOWS:-1}" != "0" ]; then
  if ! wait_mark windows-build "$builds"; then
    show windows-build
    status=1
  elif [ "$status" -eq 0 ]; then
    # The platform layer's tests and the programs under wine.
    timed wine env VT_JOBS="$jobs" VT_BUILD_DIR="$build" bash scripts/test-windows.sh || status=1
  else
    echo "test.sh: the Windows tests under wine did not run: an earlier step failed"
  fi
fi
if [ "$release" != "0" ]; then
  wait_mark release "$builds" || { show release; status=1; }
fi
wait "$builds" "$installs" 2>/dev/null || true

run_wall="$(awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
python3 scripts/test-budget.py --run-wall "$run_wall" "$report" "$root" "$steps_file" || true
exit "$status"
