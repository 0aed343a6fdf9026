#!/usr/bin/env bash
# Cross-builds the Windows platform layer with mingw-w64 and runs its test
# program under wine. Fails when a test fails. What wine cannot run is only
# compiled, and the output says so.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="${VT_WINDOWS_BUILD_DIR:-build/windows}"
cmake -S src/platform/windows -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "${VT_JOBS:-4}"
test_exe="$build/vt_platform_windows_test.exe"

wine_bin="$(command -v wine || command -v wine64 || true)"
if [ -z "$wine_bin" ] && [ -x /usr/lib/wine/wine64 ]; then wine_bin=/usr/lib/wine/wine64; fi
wineserver_bin="$(command -v wineserver || true)"
if [ -z "$wineserver_bin" ] && [ -x /usr/lib/wine/wineserver64 ]; then wineserver_bin=/usr/lib/wine/wineserver64; fi
if [ -z "$wine_bin" ] || [ -z "$wineserver_bin" ]; then
  echo "test-windows: wine is not installed: $test_exe was compiled, not run"
  exit 0
fi

export WINEPREFIX="$root/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko installer prompts
mkdir -p "$WINEPREFIX"
# Wine refuses a prefix owned by another user; as root in CI the tree is root's.
"$wineserver_bin" -p </dev/null >/dev/null 2>&1 || true
trap '"$wineserver_bin" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: setting up the wine prefix (first run takes a while)"
  timeout 300 "$wine_bin" wineboot -i </dev/null >/dev/null 2>&1 || true
fi

echo "test-windows: running $test_exe under wine"
# Output goes to a file, not a pipe: wine's helper processes may hold a
# pipe's write end open long after the test program ended.
log="$build/windows-test.log"
set +e
timeout 600 "$wine_bin" "$test_exe" --gtest_color=no >"$log" 2>&1 </dev/null
rc=$?
set -e
tr -d '\r' <"$log"
if [ "$rc" -ne 0 ]; then
  echo "test-windows: FAILED (exit $rc)"
  exit 1
fi
echo "test-windows: passed"
