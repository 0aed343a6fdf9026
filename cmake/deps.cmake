# Third-party packages, all installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
# libcurl is opened at run time on the first HTTP exchange
# (src/base/posix/curl_lazy.cpp); only its headers and the loader are needed
# at build time.
add_library(vt_curl_headers INTERFACE)
target_include_directories(vt_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(vt_curl_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(OpenSSL REQUIRED)
# libcrypto is opened at run time on the first hash (src/platform/core/posix/digest.cpp);
# only its headers and the loader are needed at build time.
add_library(vt_openssl_headers INTERFACE)
target_include_directories(vt_openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(vt_openssl_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
# libarchive is opened at run time on the first extraction
# (src/provision/extract.cpp); tests that write archives link it.
add_library(vt_archive_headers INTERFACE)
target_include_directories(vt_archive_headers INTERFACE ${LibArchive_INCLUDE_DIRS})
target_link_libraries(vt_archive_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(fmt REQUIRED)
# vt_elf_build_id(<file> <var>): the GNU build ID of an ELF file as
# lower-case hex (the bytes of its NT_GNU_BUILD_ID note), empty when it has
# none. The note is found by its header: name size 4, a 20-byte ID, type 3,
# name "GNU".
function(vt_elf_build_id file var)
  set(id "")
  if(EXISTS "${file}")
    file(READ "${file}" hex HEX)
    set(header "040000001400000003000000474e5500")
    string(FIND "${hex}" "${header}" at)
    if(at GREATER_EQUAL 0)
      math(EXPR odd "${at} % 2")
      if(odd EQUAL 0)
        math(EXPR from "${at} + 32")
        string(SUBSTRING "${hex}" ${from} 40 id)
      endif()
    endif()
  endif()
  set(${var} "${id}" PARENT_SCOPE)
endfunction()

find_package(simdjson REQUIRED)
# simdjson is opened when the first document is read with the fast reader
# (src/base/posix/simdjson_lazy.cpp); its shared library would otherwise
# bring the shared C++ runtime into every start of the programs.
add_library(vt_simdjson_headers INTERFACE)
target_include_directories(vt_simdjson_headers INTERFACE
                           $<TARGET_PROPERTY:simdjson::simdjson,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(vt_simdjson_headers INTERFACE
                           $<TARGET_PROPERTY:simdjson::simdjson,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(vt_simdjson_headers INTERFACE ${CMAKE_DL_LIBS} Threads::Threads)
# The parser's header code calls into the library's internals, which only
# the build the headers came with is sure to match: the GNU build ID of the
# library built against is compiled in, and a library of another build
# (a distribution update) is left unused at run time.
get_target_property(VT_SIMDJSON_FILE simdjson::simdjson LOCATION)
vt_elf_build_id("${VT_SIMDJSON_FILE}" VT_SIMDJSON_BUILD_ID)
if(EXISTS "${VT_SIMDJSON_FILE}")
  # A new build of the library configures the tree again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VT_SIMDJSON_FILE}")
endif()
if(NOT VT_SIMDJSON_BUILD_ID AND UNIX AND NOT APPLE)
  message(WARNING "no GNU build ID in ${VT_SIMDJSON_FILE}: JSON will be read without the fast reader")
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# RE2 is on the path of every command decision (the exec-guard shims start
# for each command a Runtime runs): its archive, where installed, is linked
# in, which spares every start loading it and the shared C++ runtime it needs.
find_library(VT_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
add_library(vt_re2 INTERFACE)
if(VT_RE2_ARCHIVE)
  target_include_directories(vt_re2 INTERFACE ${RE2_INCLUDE_DIRS})
  target_compile_options(vt_re2 INTERFACE ${RE2_CFLAGS_OTHER})
  target_link_libraries(vt_re2 INTERFACE ${VT_RE2_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(vt_re2 INTERFACE PkgConfig::RE2)
endif()
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# libqrencode is opened at run time when a code is first drawn
# (src/workspaces/qr.cpp).
add_library(vt_qrencode_headers INTERFACE)
target_include_directories(vt_qrencode_headers INTERFACE ${QRENCODE_INCLUDE_DIRS})
target_link_libraries(vt_qrencode_headers INTERFACE ${CMAKE_DL_LIBS})
# zlib (the PNG writer's checksums and compression) is linked in where its
# archive is installed.
find_library(VT_ZLIB_ARCHIVE NAMES libz.a)
add_library(vt_zlib INTERFACE)
if(VT_ZLIB_ARCHIVE)
  target_include_directories(vt_zlib INTERFACE ${ZLIB_INCLUDE_DIRS})
  target_link_libraries(vt_zlib INTERFACE ${VT_ZLIB_ARCHIVE})
else()
  target_link_libraries(vt_zlib INTERFACE ZLIB::ZLIB)
endif()
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# utf8proc is small: its archive, where installed, is linked in, which saves
# the programs loading one more shared library at every start.
find_library(VT_UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS})
add_library(vt_utf8proc INTERFACE)
if(VT_UTF8PROC_ARCHIVE)
  target_include_directories(vt_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})
  target_compile_definitions(vt_utf8proc INTERFACE UTF8PROC_STATIC)
  target_link_libraries(vt_utf8proc INTERFACE ${VT_UTF8PROC_ARCHIVE})
else()
  target_link_libraries(vt_utf8proc INTERFACE PkgConfig::UTF8PROC)
endif()
# cpp-httplib: the desktop console's HTTP server, and the test fakes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(VT_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VT_BENCH)
  find_package(benchmark REQUIRED)
endif()
