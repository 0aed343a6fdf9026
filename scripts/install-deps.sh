#!/usr/bin/env bash
# Installs the Debian packages the project needs, by set:
#
#     install-deps.sh [programs|build|tests|clang]...   (default: programs)
#
#   programs  what building the programs needs (scripts/run.sh)
#   build     what the sanitizer build of the tests and the benchmarks needs
#             beyond that (scripts/test.sh): GoogleTest, Google Benchmark
#   tests     what running the tests and the Windows build need (scripts/test.sh
#             installs it beside the build): the browser, wine, mingw-w64, Go,
#             the tools the tests drive, and deb-src entries for the Windows
#             build's source packages
#   clang     Clang and its sanitizer runtimes, for the sanitizer build
#             with Clang (VT_CC=clang scripts/test.sh); no default run asks
#             for it
#
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PROGRAM_PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libre2-dev libqrencode-dev zlib1g-dev libarchive-dev libutf8proc-dev libfmt-dev libsimdjson-dev
)
BUILD_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
)
CLANG_PKGS=(clang libclang-rt-dev)
TEST_PKGS=(
  python3 python3-venv jq procps
  zbar-tools python3-zeroconf
  chromium
  golang-go
  mingw-w64 wine64 libz-mingw-w64-dev unicode-data dpkg-dev
)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(programs)
PKGS=()
want_src=0
for set in "${sets[@]}"; do
  case "$set" in
    programs) PKGS+=("${PROGRAM_PKGS[@]}") ;;
    build) PKGS+=("${BUILD_PKGS[@]}") ;;
    tests) PKGS+=("${TEST_PKGS[@]}"); want_src=1 ;;
    clang) PKGS+=("${CLANG_PKGS[@]}") ;;
    *) echo "install-deps: unknown set '$set' (programs, build, tests, clang)" >&2; exit 2 ;;
  esac
done

# The Windows build (scripts/build-windows.sh) builds some libraries from
# Debian's source packages, which needs deb-src entries beside the deb ones.
src_list=/etc/apt/sources.list.d/marrowbay-src.sources
has_deb_src() {
  grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
write_deb_src() {
  local f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      grep -q 'debian\.org' "$f" || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f"
      echo
    done
  } >"$src_list.new"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian\.org.*\)$/deb-src \1/p' /etc/apt/sources.list >"$src_list.list"
    if [ -s "$src_list.list" ]; then mv "$src_list.list" "${src_list%.sources}.list"; else rm -f "$src_list.list"; fi
  fi
  if grep -q 'deb-src' "$src_list.new"; then mv "$src_list.new" "$src_list"; else rm -f "$src_list.new"; fi
}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need_update=0
if [ "$want_src" -eq 1 ] && ! has_deb_src; then
  echo "install-deps: adding deb-src entries for Debian's source packages" >&2
  $SUDO bash -c "$(declare -f write_deb_src); src_list=$src_list; write_deb_src"
  need_update=1
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  if [ "$need_update" -eq 1 ]; then $SUDO apt-get update -qq; fi
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
