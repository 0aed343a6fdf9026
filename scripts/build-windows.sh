#!/usr/bin/env bash
# Cross-builds vantrel.exe and marrowbay-desktop.exe for Windows x86-64 with
# mingw-w64, from the same sources as the Linux programs.
#
# 1. The libraries the programs need that Windows does not have are built
#    from Debian's source packages (apt-get source) into a prefix below the
#    build folder: RE2, utf8proc and simdjson as archives linked in, libcurl
#    as an archive over Windows' own TLS (Schannel), libqrencode and
#    libarchive as DLLs beside the programs (they are opened on first use,
#    as on Linux). cpp-httplib comes as its full header from its source
#    package; nlohmann-json and fmt (header-only) are the installed headers;
#    zlib is Debian's mingw-w64 package. SHA-256 is the system's BCrypt.
#    Each is built once per build folder (a stamp names its version), and
#    the whole prefix is kept for other build folders of the machine.
# 2. The project is configured with cmake/mingw-w64.cmake and every library
#    and program is built as far as it goes. The libraries listed in
#    cmake/windows-targets.txt must build: one that does not fails the
#    script. The others are tried and listed with their first errors.
#
# With --deps it stops after the dependencies. With --survey it then checks
# every source on its own instead and lists each that does not compile for
# Windows yet with its POSIX headers and first errors
# (scripts/windows-survey.py); that run does not fail on them.
#
# Environment: VT_WINDOWS_DIR (build folder, default build/mingw),
# VT_JOBS (parallel jobs, default 2), VT_BUILD_TYPE (default Release),
# VT_WERROR=ON (warnings fail the build, as in CI), VT_CXXFLAGS (compiler
# flags of the project's own sources beside the build type's),
# VT_CCACHE=0 (build without the compiler cache), VT_WINDOWS_DEPS_CACHE
# (where built dependencies are kept across build folders; default
# ~/.cache/marrowbay/mingw-deps; "none" keeps nothing), VT_DEPS_OPT (the
# dependencies' optimisation, default -O2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="$root/${VT_WINDOWS_DIR:-build/mingw}"
deps="$build/deps"
prefix="$deps/prefix"
jobs="${VT_JOBS:-2}"
opt="${VT_DEPS_OPT:--O2}"
toolchain="$root/cmake/mingw-w64.cmake"
triple=x86_64-w64-mingw32
mingw_root="/usr/$triple"

say() { echo "build-windows: $*"; }

launcher=()
if command -v ccache >/dev/null 2>&1 && [ "${VT_CCACHE:-1}" != "0" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# --- Sources ---------------------------------------------------------------

# source_dir PACKAGE: unpacks Debian's source package PACKAGE (the version
# the package lists offer) below $deps/src and prints its folder. Debian's
# patches are applied; where the package's Debian part cannot be fetched,
# the upstream tarball is unpacked as it is, and that is said.
source_dir() {
  local pkg="$1" dl="$deps/src/$1" dir
  mkdir -p "$dl"
  dir="$(find "$dl" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  if [ -n "$dir" ]; then echo "$dir"; return; fi
  (cd "$dl" && apt-get source --download-only -qq "$pkg" >/dev/null 2>&1) || true
  local dsc orig
  dsc="$(ls "$dl"/*.dsc 2>/dev/null | head -n1)"
  if [ -n "$dsc" ] && (cd "$dl" && dpkg-source --no-check -x "$(basename "$dsc")" >/dev/null 2>&1); then
    :
  else
    orig="$(ls "$dl"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1)"
    if [ -z "$orig" ]; then
      say "cannot fetch the source package $pkg (is there a deb-src entry? scripts/install-deps.sh tests adds one)" >&2
      return 1
    fi
    say "$pkg: Debian's patches could not be fetched; building the upstream source $(basename "$orig")" >&2
    rm -rf "$dl"/*/
    tar -C "$dl" -xf "$orig"
  fi
  find "$dl" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# version_of PACKAGE: the source version the package lists offer.
version_of() { apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n1; }

# done_stamp NAME: the stamp that says NAME of this version is in the prefix.
done_stamp() { echo "$prefix/.built-$1-$(version_of "$1")"; }

cmake_dep() {
  local src="$1" out="$2"
  shift 2
  cmake -S "$src" -B "$out" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" "${launcher[@]}" "$@" \
    >"$out.log" 2>&1 ||
    { tail -n 30 "$out.log"; return 1; }
}

# A DLL of ours carries no other DLL than the system's: the C runtime's
# helpers (libgcc, winpthread) are linked in.
dll_link=(-DCMAKE_SHARED_LINKER_FLAGS="-static -static-libgcc")

# --- Each dependency -------------------------------------------------------

dep_utf8proc() {
  local src
  src="$(source_dir utf8proc)"
  cmake_dep "$src" "$deps/b/utf8proc" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON
  cmake --build "$deps/b/utf8proc" -j "$jobs" --target install >/dev/null
}

dep_re2() {
  # Debian's source leaves out the generated tables; they are made from the
  # system's Unicode data (the unicode-data package), as Debian's build does.
  local src t
  src="$(source_dir re2)"
  [ -f "$src/re2/perl_groups.cc" ] || perl "$src/re2/make_perl_groups.pl" >"$src/re2/perl_groups.cc"
  for t in groups casefold; do
    [ -f "$src/re2/unicode_$t.cc" ] ||
      (cd "$src/re2" && python3 "make_unicode_$t.py" >"unicode_$t.cc")
  done
  cmake_dep "$src" "$deps/b/re2" -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF
  cmake --build "$deps/b/re2" -j "$jobs" --target install >/dev/null
}

dep_simdjson() {
  # The library's amalgamated source, compiled as one file. The AVX2 and
  # AVX-512 kernels are left out: GCC for Windows does not keep the stack
  # aligned for 32-byte vectors, so those kernels could fault. The SSE4.2
  # kernel and the portable one remain (cmake/deps-windows.cmake passes the
  # same choice to the headers' users).
  local src out="$deps/b/simdjson"
  src="$(source_dir simdjson)"
  mkdir -p "$out" "$prefix/include" "$prefix/lib"
  ${launcher:+ccache} "$triple-g++-posix" -std=c++17 "$opt" -DSIMDJSON_IMPLEMENTATION_HASWELL=0 \
    -DSIMDJSON_IMPLEMENTATION_ICELAKE=0 -c "$src/singleheader/simdjson.cpp" -o "$out/simdjson.o"
  "$triple-ar" rcs "$prefix/lib/libsimdjson.a" "$out/simdjson.o"
  cp "$src/singleheader/simdjson.h" "$prefix/include/"
}

# The curl sources that HTTP alone over Schannel leaves without a symbol,
# as a pattern of their paths below lib/. A new release that moves code
# into one of them fails the programs' link, which names the symbol.
curl_unused_pattern() {
  local names=(
    amigaos asyn-ares c-hyper curl_fnmatch curl_gssapi curl_ntlm_wb curl_path curl_range curl_rtmp
    curl_sasl dict file fileinfo ftp ftplistparser gopher h2h3 hostip4 hostsyn imap inet_ntop
    inet_pton krb5 ldap memdebug mqtt openldap pingpong pop3 psl rtsp smb smtp socks_gssapi strtok
    telnet tftp wildcard
    vauth/cleartext vauth/gsasl vauth/krb5_gssapi vauth/ntlm vauth/oauth2 vauth/spnego_gssapi
    vquic/curl_msh3 vquic/curl_ngtcp2 vquic/curl_quiche
    vssh/libssh vssh/libssh2 vssh/wolfssh
    vtls/bearssl vtls/gskit vtls/gtls vtls/mbedtls vtls/mbedtls_threadlock vtls/nss vtls/openssl
    vtls/rustls vtls/sectransp vtls/wolfssl
  )
  local IFS='|'
  echo "(${names[*]})\\.c"
}

dep_curl() {
  # HTTP and HTTPS only, over Schannel (the system's TLS and certificate
  # store) and SSPI, no compression or IDN libraries. curl's own makefile
  # for mingw needs no configure step (its Windows settings are in
  # lib/config-win32.h), which saves the minutes of cmake's checks.
  # The sources that these settings leave empty (the other protocols and
  # TLS libraries, the helpers only they use: 60 of 161 in curl 7.88) are
  # not compiled at all; each cost a second or more of Windows headers.
  local src cc="$triple-gcc" sources
  src="$(source_dir curl)"
  [ ${#launcher[@]} -gt 0 ] && cc="ccache $cc"
  sources="$(printf 'include Makefile.inc\nall:\n\t@echo $(CSOURCES)\n' | make -s -C "$src/lib" -f - |
    tr ' ' '\n' | grep -vxE "$(curl_unused_pattern)" | xargs)"
  mkdir -p "$src/lib/$triple"  # the makefile does not make it before compiling
  CPPFLAGS="-DHTTP_ONLY -DCURL_DISABLE_LDAP" CFLAGS="$opt" \
    make -C "$src/lib" -f Makefile.mk -j "$jobs" CC="$cc" AR="$triple-ar" CFG=-schannel-sspi-ipv6 \
    CSOURCES="$sources" libcurl.a >"$deps/b/curl.log" 2>&1 || { tail -n 30 "$deps/b/curl.log"; return 1; }
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r "$src/include/curl" "$prefix/include/"
  cp "$src/lib/libcurl.a" "$prefix/lib/"
}

dep_qrencode() {
  local src
  src="$(source_dir qrencode)"
  cmake_dep "$src" "$deps/b/qrencode" -DBUILD_SHARED_LIBS=ON -DWITH_TOOLS=OFF -DWITH_TESTS=OFF \
    -DWITHOUT_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_Iconv=ON "${dll_link[@]}"
  cmake --build "$deps/b/qrencode" -j "$jobs" --target install >/dev/null
  # The name platform::LazyLibrary looks for (libqrencode.so.4 on Linux).
  mkdir -p "$prefix/bin"
  mv "$prefix/lib/libqrencode.dll" "$prefix/bin/libqrencode-4.dll"
}

dep_libarchive() {
  # Reading zip and gzip-compressed tar only: zlib (linked in), nothing else.
  # ZLIB_WINAPI is a check that runs a program; Debian's zlib is built
  # without it.
  # Its configure checks' results for mingw-w64 are given beforehand
  # (cmake/libarchive-mingw-checks.cmake).
  local src
  src="$(source_dir libarchive)"
  cmake_dep "$src" "$deps/b/libarchive" -C "$root/cmake/libarchive-mingw-checks.cmake" -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_WINAPI=OFF \
    -DZLIB_WINAPI_WITH_LIB="$mingw_root/lib/libz.a" -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF \
    -DPOSIX_REGEX_LIB=NONE -DENABLE_TEST=OFF -DENABLE_INSTALL=ON "${dll_link[@]}"
  # The shared library alone; the install step would build the archive too.
  cmake --build "$deps/b/libarchive" -j "$jobs" --target archive >/dev/null
  mkdir -p "$prefix/include" "$prefix/bin"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  cp "$deps/b/libarchive/bin/libarchive.dll" "$prefix/bin/libarchive-13.dll"
}

dep_httplib() {
  # The full single header (Debian's binary package ships a split one).
  local src
  src="$(source_dir cpp-httplib)"
  mkdir -p "$prefix/include"
  cp "$src/httplib.h" "$prefix/include/"
}

dep_names=(utf8proc re2 simdjson curl qrencode libarchive httplib)
pkg_of() { if [ "$1" = httplib ]; then echo cpp-httplib; else echo "$1"; fi; }

# The prefix is also kept outside the build folder, under a key made of this
# script, the packages' versions and the compiler's: a new build folder or
# clone on the same machine takes it from there instead of building it again.
cache_root="${VT_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marrowbay/mingw-deps}"
cache_key() {
  local name
  {
    cat "$0"
    echo "$opt"
    "$triple-gcc-posix" --version | head -n1
    for name in "${dep_names[@]}"; do version_of "$(pkg_of "$name")"; done
  } | sha256sum | cut -c1-16
}

build_deps() {
  mkdir -p "$prefix" "$deps/b"
  local started=$SECONDS name pkg key t0
  key="$(cache_key)"
  if [ "$cache_root" = none ]; then
    :
  elif [ ! -e "$prefix/.complete" ] && [ -e "$cache_root/$key/.complete" ]; then
    rm -rf "$prefix"
    cp -a "$cache_root/$key" "$prefix"
    say "dependencies taken from $cache_root/$key"
    return
  fi
  for name in "${dep_names[@]}"; do
    pkg="$(pkg_of "$name")"
    if [ -e "$(done_stamp "$pkg")" ]; then continue; fi
    say "building $pkg $(version_of "$pkg")"
    t0=$SECONDS
    "dep_$name"
    say "  $pkg: $((SECONDS - t0)) s"
    touch "$(done_stamp "$pkg")"
  done
  touch "$prefix/.complete"
  if [ "$cache_root" != none ] && [ ! -e "$cache_root/$key/.complete" ] && mkdir -p "$cache_root" 2>/dev/null; then
    rm -rf "$cache_root/$key.tmp"
    cp -a "$prefix" "$cache_root/$key.tmp" && mv -T "$cache_root/$key.tmp" "$cache_root/$key" 2>/dev/null ||
      rm -rf "$cache_root/$key.tmp"
  fi
  say "dependencies ready in $prefix ($((SECONDS - started)) s)"
}

# --- The project -----------------------------------------------------------

out="$build/vt"
log="$build/build.log"

configure() {
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE="${VT_BUILD_TYPE:-Release}" -DCMAKE_CXX_FLAGS="${VT_CXXFLAGS:-}" -DVT_TESTS=OFF -DVT_BENCH=OFF \
    -DVT_UNITY="${VT_UNITY:-ON}" -DVT_WERROR="${VT_WERROR:-OFF}" -DVT_WINDOWS_DEPS="$prefix" "${launcher[@]}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; return 1; }
}

# Whether the sources of TARGET in folder DIR all compiled (after a build
# that kept going past failures). A library is only archived once the
# libraries it links have been, so compiling is what says how far it got.
compiles() { ! grep -q "^FAILED: $2/CMakeFiles/$1.dir/" "$log"; }

# The sources of TARGET's folder that failed to compile, each with its first
# error, from the build log.
failures_of() {
  local dir="$1"
  grep -E "^$root/$dir/[^:]+:[0-9]+:[0-9]+: (fatal )?error:" "$log" |
    sed "s|^$root/||" | sort -t: -k1,1 -u | head -n "${VT_LIST_ERRORS:-40}" || true
}

library_dirs() {
  find "$root/src" -mindepth 2 -maxdepth 3 -name CMakeLists.txt -printf '%h\n' |
    grep -v '/platform/windows$' | sed "s|^$root/||" | sort
}

build_project() {
  configure
  say "building the libraries and programs (log: ${log#"$root"/})"
  # Keeps going past failures: every library that compiles is built.
  set +e
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true cmake --build "$out" -j "$jobs" -- -k 0 >"$log" 2>&1
  set -e
  local dir name required missing=()
  required="$(grep -v '^#' "$root/cmake/windows-targets.txt" | xargs)"
  for dir in $(library_dirs); do
    name="vt_$(echo "${dir#src/}" | tr / _)"  # src/platform/core: vt_platform_core
    if compiles "$name" "$dir"; then
      say "  $name: compiles"
    else
      say "  $name: does not compile yet"
      failures_of "$dir" | sed 's/^/      /'
      if [[ " $required " == *" $name "* ]]; then missing+=("$name"); fi
    fi
  done
  for name in vantrel-guard vantrel marrowbay-desktop; do
    if [ -f "$out/apps/$name/$name.exe" ] || { [ "$name" = vantrel-guard ] && [ -f "$out/apps/vantrel/$name.exe" ]; }; then
      say "  $name.exe: built"
    elif compiles "$name" "apps/$name"; then
      say "  $name.exe: not built (its own sources compile; it waits for the libraries above)"
    else
      say "  $name.exe: not built; its own sources do not compile yet"
      failures_of "apps/$name" | sed 's/^/      /'
    fi
    if [[ " $required " == *" $name "* ]] && [ ! -f "$out/apps/$name/$name.exe" ] &&
      [ ! -f "$out/apps/vantrel/$name.exe" ]; then
      missing+=("$name")
    fi
  done
  # The libraries the programs open on first use sit beside them.
  local app
  for app in "$out/apps/vantrel" "$out/apps/marrowbay-desktop"; do
    mkdir -p "$app"
    cp "$prefix"/bin/*.dll "$app/"
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "FAILED: ${missing[*]} must build (cmake/windows-targets.txt); see $log"
    return 1
  fi
  say "done"
}

survey() {
  out="$build/survey"
  VT_UNITY=OFF configure
  cmake --build "$out" --target vt_lib_pch >/dev/null
  python3 "$root/scripts/windows-survey.py" "$out" "$jobs"
}

build_deps
case "${1:-}" in
  --deps) ;;
  --survey) survey ;;
  *) build_project ;;
esac
