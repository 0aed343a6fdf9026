#!/usr/bin/env bash
# Windows tests under wine.
# 1. Cross-builds the Windows platform layer with mingw-w64 and runs its test
#    program. Fails when a test fails.
# 2. Runs the Windows programs that scripts/build-windows.sh made (vantrel.exe,
#    marrowbay-desktop.exe, and the command decision's tool vt_decide.exe)
#    through what wine can show: the version, the usage, `status --json`
#    against the fake gateway (the Linux build's fake-gateway on loopback),
#    the tool server's MCP handshake and a read (tests/wine/mcp_session.py),
#    one whole turn with a program of the user's own as the Runtime and the
#    refusal of a batch file in its place (tests/wine/whole_turn.py), the
#    Windows service and the scheduled log-on task through wine's own
#    service manager and schtasks (tests/wine/resident.py), the command
#    decision on a table of Windows command lines
#    (tests/wine/windows_commands.json), and the desktop console serving its
#    page on loopback. A program that is not built is
#    skipped with the reason; one that is built and fails a check fails the
#    script.
# What wine cannot run is only compiled, and the output says so.
# With --build it only builds the test program and sets up wine's prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="${VT_WINDOWS_BUILD_DIR:-build/windows}"
programs="$root/${VT_WINDOWS_DIR:-build/mingw}/vt/apps"
fake_gateway="$root/${VT_BUILD_DIR:-build/asan}/tests/fakes/gateway/fake-gateway"

# The DLLs of scripts/build-windows.sh, where it has run, are tested too.
deps_prefix="$root/${VT_WINDOWS_DIR:-build/mingw}/deps/prefix"
[ -d "$deps_prefix/bin" ] || deps_prefix=""
cmake -S src/platform/windows -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Debug \
  -DVT_WERROR="${VT_WERROR:-OFF}" -DVT_WINDOWS_DEPS="$deps_prefix" >/dev/null
cmake --build "$build" -j "${VT_JOBS:-4}"
test_exe="$build/vt_platform_windows_test.exe"

wine_bin="$(command -v wine || command -v wine64 || true)"
if [ -z "$wine_bin" ] && [ -x /usr/lib/wine/wine64 ]; then wine_bin=/usr/lib/wine/wine64; fi
wineserver_bin="$(command -v wineserver || true)"
if [ -z "$wineserver_bin" ] && [ -x /usr/lib/wine/wineserver64 ]; then wineserver_bin=/usr/lib/wine/wineserver64; fi
if [ -z "$wine_bin" ] || [ -z "$wineserver_bin" ]; then
  echo "test-windows: wine is not installed: $test_exe was compiled, not run; the programs were not run"
  exit 0
fi

export WINEPREFIX="$root/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko installer prompts
mkdir -p "$WINEPREFIX"
# Wine refuses a prefix owned by another user; as root in CI the tree is root's.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: setting up the wine prefix (first run takes a while)"
  timeout 300 "$wine_bin" wineboot -i </dev/null >/dev/null 2>&1 || true
  # A new prefix's first session can leave two service managers running, each
  # with its own list of services (a service installed through one is missing
  # from the other): that session ends whole before the checks start.
  timeout 120 "$wineserver_bin" -w || true
fi
# --build: the test program is built and the prefix set up, nothing is run
# (scripts/test.sh does this beside the other tests and runs them later).
if [ "${1:-}" = --build ]; then exit 0; fi
"$wineserver_bin" -p </dev/null >/dev/null 2>&1 || true
# The system processes (the service manager among them) start here, with no
# check's output attached: started by a check's first command, they would
# hold its output pipe open after it ends.
timeout 120 "$wine_bin" wineboot </dev/null >/dev/null 2>&1 || true
background=()
work=""
cleanup() {
  local pid
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$wineserver_bin" -k >/dev/null 2>&1 || true
  [ -z "${work:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Links that wine follows without showing a reparse point (POSIX symbolic
# links), for the no-link walk beneath a folder (beneath_test.cpp).
links="$root/$build/beneath-links"
rm -rf "$links"
mkdir -p "$links/root" "$links/outside"
echo outside >"$links/outside/secret.txt"
ln -s ../outside "$links/root/out"
ln -s ../outside/secret.txt "$links/root/secret"
export VT_BENEATH_LINK_FIXTURE
VT_BENEATH_LINK_FIXTURE="Z:${links//\//\\}"
# The same for the removal of a Runtime's home (entry_link_test.cpp): what
# such links lead to must survive the removal.
home_links="$root/$build/remove-tree-links"
rm -rf "$home_links"
mkdir -p "$home_links/home/own" "$home_links/outside/deeper"
echo outside >"$home_links/outside/secret.txt"
echo kept >"$home_links/outside/deeper/kept.txt"
echo own >"$home_links/home/own/file.txt"
ln -s ../outside "$home_links/home/out"
ln -s ../outside/secret.txt "$home_links/home/secret"
export VT_REMOVE_TREE_LINK_FIXTURE
VT_REMOVE_TREE_LINK_FIXTURE="Z:${home_links//\//\\}"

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
# A program that crashed under wine may still end with code 0 (wine's
# debugger reports the crash and exits): the run counts only when the test
# program said at its end that every test passed.
if ! tr -d '\r' <"$log" | grep -q '^\[  PASSED  \]' || tr -d '\r' <"$log" | grep -q '^\[  FAILED  \]'; then
  echo "test-windows: FAILED (the test program did not finish with every test passed)"
  exit 1
fi
echo "test-windows: passed"

# --- The programs ------------------------------------------------------------

passed=0
failed=0
skipped=0
work="$(mktemp -d /tmp/vt-wine-XXXXXX)"
out="$work/out"
err="$work/err"

pass() { echo "test-windows: ok: $1"; passed=$((passed + 1)); }
fail() {
  echo "test-windows: FAILED: $1"
  sed 's/^/    stdout: /' "$out" | tr -d '\r' | head -n 20
  sed 's/^/    stderr: /' "$err" | tr -d '\r' | head -n 20
  failed=$((failed + 1))
}
skip() { echo "test-windows: skipped: $1"; skipped=$((skipped + 1)); }

# run_exe EXE ARGS...: runs a Windows program with a time limit, its output
# in $out and $err (carriage returns dropped) and its exit code in $code.
run_exe() {
  set +e
  timeout 120 "$wine_bin" "$@" >"$out.raw" 2>"$err.raw" </dev/null
  code=$?
  set -e
  tr -d '\r' <"$out.raw" >"$out"
  tr -d '\r' <"$err.raw" >"$err"
}

# The Windows form of a path below /: wine's Z: drive.
winpath() { echo "Z:${1//\//\\}"; }

# A free TCP port on loopback, from the kernel.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# wait_for_http URL [CURL-OPTION...]: whether URL answers within 60 seconds.
wait_for_http() {
  local i url="$1"
  shift
  for i in $(seq 1 120); do
    if curl -fsS -o "$out" --max-time 2 "$@" "$url" 2>"$err"; then return 0; fi
    sleep 0.5
  done
  return 1
}

vantrel="$programs/vantrel/vantrel.exe"
desktop="$programs/marrowbay-desktop/marrowbay-desktop.exe"
decide="$(dirname "$programs")/tests/wine/vt_decide.exe"
wine_runtime="$(dirname "$programs")/tests/wine/vt_wine_runtime.exe"
# Each program gets a configuration root of its own.
export MARROWBAY_CONFIG_DIR
MARROWBAY_CONFIG_DIR="$(winpath "$work/state")"

if [ ! -f "$vantrel" ]; then
  skip "vantrel.exe: not built (scripts/build-windows.sh lists what does not compile yet)"
else
  run_exe "$vantrel" version
  if [ "$code" -eq 0 ] && grep -Eq '^vantrel 1\.[0-9]+\.[0-9]+ \(build [0-9]{12}, commit [0-9a-z]+\)$' "$out"; then
    pass "vantrel.exe version"
  else
    fail "vantrel.exe version (exit $code)"
  fi

  run_exe "$vantrel" help
  if [ "$code" -eq 0 ] && head -n1 "$out" | grep -q '^vantrel —— Vantrel CLI'; then
    pass "vantrel.exe help"
  else
    fail "vantrel.exe help (exit $code)"
  fi

  if [ ! -x "$fake_gateway" ]; then
    skip "vantrel.exe status --json: no Linux fake-gateway at ${fake_gateway#"$root"/} (build the Linux tree first)"
  else
    port="$(free_port)"
    "$fake_gateway" --port "$port" --admin-token wine-admin --workspace ws-wine0123456789:tok-wine \
      >"$work/gateway.log" 2>&1 &
    background+=($!)
    if ! wait_for_http "http://127.0.0.1:$port/api/healthz"; then
      fail "fake-gateway did not start on port $port"
    else
      mkdir -p "$work/proj"
      MARROWBAY_API="http://127.0.0.1:$port" MARROWBAY_WS=ws-wine0123456789 MARROWBAY_TOKEN=tok-wine \
        MARROWBAY_PATH="$(winpath "$work/proj")" MARROWBAY_RUNTIME=codex run_exe "$vantrel" status --json
      if [ "$code" -eq 0 ] &&
        python3 - "$out" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
assert doc["schema"] == "marrowbay.status/v1", doc.get("schema")
assert "ws-wine0123456789" in json.dumps(doc["workspace"]), doc["workspace"]
assert doc["session_scope"]["runtime"] == "codex", doc["session_scope"]
EOF
      then
        pass "vantrel.exe status --json against fake-gateway"
      else
        fail "vantrel.exe status --json against fake-gateway (exit $code)"
      fi
    fi
  fi

  # The tool server a Runtime starts: handshake, tool list, a read and a
  # write the grants refuse, over its standard streams.
  if python3 tests/wine/mcp_session.py --wine "$wine_bin" "$vantrel" >"$out" 2>"$err"; then
    pass "vantrel.exe tool-server: MCP handshake and a read"
  else
    fail "vantrel.exe tool-server: MCP handshake and a read"
  fi

  if [ ! -x "$fake_gateway" ]; then
    skip "vantrel.exe run --once: no Linux fake-gateway at ${fake_gateway#"$root"/}"
  elif [ ! -f "$wine_runtime" ]; then
    fail "vantrel.exe run --once: the test's Runtime ${wine_runtime#"$root"/} was not built"
  elif python3 tests/wine/whole_turn.py --wine "$wine_bin" --runtime-exe "$wine_runtime" --gateway "$fake_gateway" \
    "$vantrel" >"$out" 2>"$err"; then
    pass "vantrel.exe run --once: a whole turn with a program of the user's own as the Runtime, a batch file refused"
  else
    fail "vantrel.exe run --once: a whole turn with a program of the user's own as the Runtime, a batch file refused"
  fi

  # The resident executor through wine's own service manager and task
  # scheduler; what wine cannot run is skipped with what it answered.
  if [ ! -x "$fake_gateway" ]; then
    skip "vantrel.exe service and daemon: no Linux fake-gateway at ${fake_gateway#"$root"/}"
  elif python3 tests/wine/resident.py --wine "$wine_bin" --gateway "$fake_gateway" "$vantrel" >"$out" 2>"$err"; then
    pass "vantrel.exe service install, start, status, stop and uninstall through wine's service manager"
    while IFS= read -r line; do skip "${line#resident: skipped: }"; done < <(grep '^resident: skipped: ' "$out")
  else
    fail "vantrel.exe service install, start, status, stop and uninstall through wine's service manager"
  fi
fi

# The command decision of the Windows build on the table of Windows command
# lines (the same table runs on Linux under the Windows rules:
# WindowsRules.CommandLineTable).
if [ ! -f "$decide" ]; then
  skip "vt_decide.exe: not built (scripts/build-windows.sh lists what does not compile yet)"
elif python3 tests/wine/decide_table.py --wine "$wine_bin" "$decide" tests/wine/windows_commands.json \
  >"$out" 2>"$err"; then
  pass "the command decision on Windows command lines ($(tail -n1 "$out" | sed 's/^decide_table: //'))"
else
  fail "the command decision on Windows command lines"
fi

if [ ! -f "$desktop" ]; then
  skip "marrowbay-desktop.exe: not built (scripts/build-windows.sh lists what does not compile yet)"
else
  port="$(free_port)"
  "$wine_bin" "$desktop" --port "$port" --no-open >"$work/desktop.log" 2>&1 </dev/null &
  background+=($!)
  # It prints the address that opens it, with its key; without the key it
  # answers 403.
  url=""
  for i in $(seq 1 120); do
    url="$(grep -ao "http://127.0.0.1:$port/?key=[0-9a-f]*" "$work/desktop.log" | head -n1 || true)"
    [ -n "$url" ] && break
    sleep 0.5
  done
  if [ -n "$url" ] && wait_for_http "$url" -L -c "$work/cookies" -b "$work/cookies" &&
    grep -q '<title>MarrowBay</title>' "$out" &&
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/")" = 403 ]; then
    pass "marrowbay-desktop.exe serves its page on 127.0.0.1:$port with its key only"
  else
    cp "$work/desktop.log" "$err"
    fail "marrowbay-desktop.exe serves its page on 127.0.0.1:$port with its key only"
  fi
fi

echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
