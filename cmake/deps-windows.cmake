# Third-party packages of the Windows build (cmake/mingw-w64.cmake). The
# libraries Windows lacks are built by scripts/build-windows.sh into
# VT_WINDOWS_DEPS from Debian's source packages; header-only libraries are
# the host's installed headers; the rest is the system's own (BCrypt for
# hashing, Schannel under libcurl, Winsock). The targets carry the names of
# cmake/deps.cmake, so the folders' CMakeLists.txt serve both builds.
set(VT_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows dependencies (scripts/build-windows.sh)")
if(NOT EXISTS "${VT_WINDOWS_DEPS}/include/httplib.h")
  message(FATAL_ERROR "VT_WINDOWS_DEPS (${VT_WINDOWS_DEPS}) holds no Windows dependencies: "
                      "build with scripts/build-windows.sh")
endif()
set(VT_DEP_INC ${VT_WINDOWS_DEPS}/include)
set(VT_DEP_LIB ${VT_WINDOWS_DEPS}/lib)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Header-only libraries from the host's packages. Their folders are reached
# through links in a folder of their own, so that no other host header can
# take the place of one of mingw's.
set(VT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VT_HOST_HEADERS})
foreach(dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VT_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VT_HOST_HEADERS})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only INTERFACE ${VT_HOST_HEADERS})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

# cpp-httplib: the full header, over Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${VT_DEP_INC})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

# Hashing is the system's BCrypt (src/platform/core/windows/digest.cpp).
add_library(vt_openssl_headers INTERFACE)
target_link_libraries(vt_openssl_headers INTERFACE bcrypt)

# libcurl over Schannel, linked in.
add_library(vt_curl_headers INTERFACE)
target_include_directories(vt_curl_headers INTERFACE ${VT_DEP_INC})
target_compile_definitions(vt_curl_headers INTERFACE CURL_STATICLIB)
target_link_libraries(vt_curl_headers INTERFACE ${VT_DEP_LIB}/libcurl.a ws2_32 crypt32 secur32 bcrypt
                                                advapi32 iphlpapi)

# simdjson, linked in, with the kernels the build script compiled.
add_library(vt_simdjson_headers INTERFACE)
target_include_directories(vt_simdjson_headers INTERFACE ${VT_DEP_INC})
target_compile_definitions(vt_simdjson_headers INTERFACE SIMDJSON_IMPLEMENTATION_HASWELL=0
                                                         SIMDJSON_IMPLEMENTATION_ICELAKE=0)
target_link_libraries(vt_simdjson_headers INTERFACE ${VT_DEP_LIB}/libsimdjson.a)

add_library(vt_re2 INTERFACE)
target_include_directories(vt_re2 INTERFACE ${VT_DEP_INC})
target_link_libraries(vt_re2 INTERFACE ${VT_DEP_LIB}/libre2.a Threads::Threads)

add_library(vt_utf8proc INTERFACE)
target_include_directories(vt_utf8proc INTERFACE ${VT_DEP_INC})
target_compile_definitions(vt_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(vt_utf8proc INTERFACE ${VT_DEP_LIB}/libutf8proc.a)

# libqrencode and libarchive are DLLs beside the programs, opened when first
# needed (platform::LazyLibrary): only their headers here.
add_library(vt_qrencode_headers INTERFACE)
target_include_directories(vt_qrencode_headers INTERFACE ${VT_DEP_INC})
add_library(vt_archive_headers INTERFACE)
target_include_directories(vt_archive_headers INTERFACE ${VT_DEP_INC})

# zlib: Debian's mingw-w64 package, linked in.
find_library(VT_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
find_path(VT_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(vt_zlib INTERFACE)
target_include_directories(vt_zlib INTERFACE ${VT_ZLIB_INCLUDE})
target_link_libraries(vt_zlib INTERFACE ${VT_ZLIB_ARCHIVE})

if(VT_TESTS OR VT_BENCH)
  message(FATAL_ERROR "the Windows build makes the programs only: configure with -DVT_TESTS=OFF -DVT_BENCH=OFF")
endif()
