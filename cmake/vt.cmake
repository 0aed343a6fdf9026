# Helpers shared by every folder of the tree.

# Warnings for our own code only; errors with VT_WERROR.
function(vt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT VT_WERROR)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Werror)
  # GCC 12's flow analysis at -O2 and above takes inlined std::string copies
  # for out-of-bounds writes and reads (false reports in the standard
  # library's own code): shown as warnings there, never failing the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread>)
  endif()
endfunction()

# The end-to-end and peer tests start the programs hundreds of times, each
# briefly; the leak check at every exit cost half of such a start (0.19
# against 0.10 CPU seconds for `vantrel version`). Their tests run them with
# it off (a later flag wins in ASAN_OPTIONS); the unit tests, which run the
# same code in their own process, keep it.
set(VT_E2E_ASAN "ASAN_OPTIONS=string_append::detect_leaks=0")

# vt_library(<name> [DEPS <targets...>] [POSIX_FORMS <sources...>])
# Builds every *.cpp of the calling folder (and of its posix/ subfolder on
# POSIX hosts, its windows/ subfolder on Windows) except *_test.cpp into a
# static library vt_<name>, and every *_test.cpp into one test program
# vt_<name>_test registered with CTest. POSIX_FORMS names sources of the
# folder itself that are the POSIX form of something whose Windows form is
# in windows/: they are left out of a Windows build.
function(vt_library name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;POSIX_FORMS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(UNIX)
    file(GLOB psrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
    list(APPEND srcs ${psrcs})
  elseif(WIN32)
    foreach(src ${A_POSIX_FORMS})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endforeach()
    file(GLOB wsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
    list(APPEND srcs ${wsrcs})
  endif()
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    # A folder whose first sources have not landed yet: headers only.
    add_library(vt_${name} INTERFACE)
    target_include_directories(vt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vt_${name} INTERFACE ${A_DEPS})
  else()
    add_library(vt_${name} STATIC ${srcs})
    target_include_directories(vt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vt_${name} PUBLIC ${A_DEPS})
    vt_warnings(vt_${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VT_ALL_LIBS vt_${name})
  if(VT_TESTS AND tests)
    add_executable(vt_${name}_test ${tests})
    target_link_libraries(vt_${name}_test PRIVATE vt_${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_include_directories(vt_${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
    # Test data is found in the source tree this build was made from, wherever
    # the program runs.
    target_compile_definitions(vt_${name}_test PRIVATE VT_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
    vt_warnings(vt_${name}_test)
    gtest_discover_tests(vt_${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${name}")
    vt_test_batches(vt_${name}_test "${name}" ${tests})
  endif()
endfunction()

# vt_test_batches(<target> <label> <sources...>): the alternative CTest
# listing of a unit-test program that gtest_discover_tests just registered.
# By default CTest runs every test case in a process of its own (`ctest -R`
# picks single cases). With VT_TEST_BATCHES=1 in the environment of ctest
# (scripts/test.sh sets it) the program instead runs as a few batches of
# about twenty cases each (GoogleTest's sharding picks the cases of a batch):
# a sanitizer build pays most of a second for every process start and exit,
# several times what a typical case costs. A failing batch shows GoogleTest's
# own report of the cases that failed.
function(vt_test_batches target label)
  set(count 0)
  foreach(src ${ARGN})
    file(STRINGS ${src} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH cases n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR batches "(${count} + 19) / 20")
  if(batches LESS 1)
    set(batches 1)
  endif()
  # gtest_discover_tests appended its own include file last; the listing
  # below includes it when batches are not asked for.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered)
  if(NOT discovered MATCHES "/${target}\\[[0-9]+\\]_include\\.cmake$")
    message(FATAL_ERROR "vt_test_batches: ${target} has no test listing of gtest_discover_tests (last: ${discovered})")
  endif()
  set(listing "if(NOT \"\$ENV{VT_TEST_BATCHES}\" MATCHES \"^(1|ON|on|YES|yes|TRUE|true)$\")\n")
  string(APPEND listing "  include([==[${discovered}]==])\nelseif(NOT EXISTS [==[$<TARGET_FILE:${target}>]==])\n")
  string(APPEND listing "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nelse()\n")
  set(env "GTEST_TOTAL_SHARDS=${batches}")
  foreach(i RANGE 1 ${batches})
    math(EXPR index "${i} - 1")
    set(test "${target}.batch${i}of${batches}")
    string(APPEND listing "  add_test([==[${test}]==] [==[$<TARGET_FILE:${target}>]==])\n")
    string(APPEND listing "  set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${label}]==] "
                          "WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] "
                          "ENVIRONMENT [==[${env};GTEST_SHARD_INDEX=${index}]==])\n")
  endforeach()
  string(APPEND listing "endif()\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_listing.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT "${listing}")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} "${file}")
endfunction()

# vt_program(<target>): link options of the shipped programs. The C++
# runtime is linked in (outside sanitizer builds): the programs are started
# often and briefly (the desktop console asks `vantrel version` and friends
# again and again), and resolving libstdc++'s symbols at every start cost
# more than a short command's own work. Everything else stays shared.
# Unused sections are dropped, which leaves fewer pages to fault in.
# Relative relocations are packed (DT_RELR, glibc 2.36 and later): the
# loader then reads a few pages of them instead of some thirty at every
# start, which matters most where the program runs as a command shim.
# A sanitizer build links the programs at a fixed address: its programs are
# ten times the size, and as position-independent executables their
# millions of relative relocations cost about a second at every start,
# which a test that runs hundreds of guarded commands cannot afford.
function(vt_program target)
  vt_warnings(${target})
  if(VT_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(NOT VT_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-O1)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VT_LINKER_PACKS_RELOCS)
    if(VT_LINKER_PACKS_RELOCS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()

# vt_test_costs(): every folder of the tree under this project reads
# cmake/test_costs.cmake after its own tests are known, which gives the long
# tests their expected run time (ctest starts the costliest first). Called
# once every folder with tests has been added.
function(vt_test_costs)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/test_costs.cmake)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
  endwhile()
endfunction()

# Precompiled headers. Nearly every source reads the same standard headers
# and the JSON library, whose parsing costs seconds per source before its
# own first line (more than many sources' own code); the test sources add
# gtest and gmock. One precompiled copy for the libraries and programs and
# one for the test programs, each made once and reused by every target of
# its kind, save most of that. The sources still include what they use:
# with VT_PCH=OFF they build the same.
option(VT_PCH "Precompile the headers the sources share" ON)

set(VT_PCH_STD_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)

# Sources kept out of the unity batches (paths below the source tree): each
# declares a file-local name (in an anonymous namespace, static, or a macro)
# that another source of its batch declares too, or reads a header in a way
# that only holds in a file of its own. A new clash shows as a
# "redefinition" or "ambiguous" error of a batch (build/.../Unity/*.cxx):
# rename the file-local name or add the source here.
# scripts/unity-clashes.py BUILD_DIR lists the likely ones.
set(VT_UNITY_SKIP
  apps/vantrel/wire_enforce.cpp
  src/base/flags.cpp
  src/base/flat_record.cpp
  src/base/quote.cpp
  src/base/terminal_text.cpp
  src/changes/exclude_matcher.cpp
  src/changes/final_paths_test.cpp
  src/changes/git_helpers.cpp
  src/changes/reconcile.cpp
  src/changes/safe_git.cpp
  src/changes/task_baseline_test.cpp
  src/changes/walk_compare.cpp
  src/enforce/broker.cpp
  src/enforce/gate_files_test.cpp
  src/enforce/grants.cpp
  src/enforce/os_boundary.cpp
  src/enforce/path_search.cpp
  src/enforce/shim.cpp
  src/enforce/shim_test.cpp
  src/enforce/windows_boundary.cpp
  src/executor/pre_run_look_test.cpp
  src/front/console.cpp
  src/front/dispatch.cpp
  src/front/identity.cpp
  src/front/io.cpp
  src/front/local_state.cpp
  src/front/run_singleton.cpp
  src/front/usage.cpp
  src/gateway/retry_test.cpp
  src/gateway/workspace_ops.cpp
  src/platform/posix/spawner_test.cpp
  src/provision/extract.cpp
  src/provision/manifest.cpp
  src/provision/registry.cpp
  src/provision/system_install.cpp
  src/provision/system_plan.cpp
  src/resident/win_daemon.cpp
  src/runtimes/env_scopes_test.cpp
  src/runtimes/lookup.cpp
  src/runtimes/lookup_test.cpp
  src/runtimes/progress_phrases.cpp
  src/runtimes/runtime_spec.cpp
  src/selection/runtimes_command.cpp
  src/selection/scheduler_services.cpp
  src/toolchannel/exec_tool.cpp
  src/toolchannel/service_records.cpp
  src/turn/walk_evidence_test.cpp
  src/vocab/config_roots_test.cpp
  src/vocab/ops_families.cpp
  src/vocab/program_args.cpp
  src/vocab/scope.cpp
  src/vocab/shell_segments.cpp
  src/vocab/tool_patterns.cpp
  src/workforce/memory_files_test.cpp
  src/workforce/memory_store_test.cpp
  src/workspaces/binding.cpp
  src/workspaces/lifecycle.cpp
  src/workspaces/pair.cpp
  src/workspaces/qr_cmd.cpp
  src/workspaces/registry_cmds.cpp
  src/workspaces/relocate.cpp
  src/workspaces/share_link.cpp
  src/workspaces/share_link_test.cpp
  tests/fakes/gateway/fake_gateway.cpp
  tests/peer/streams/activity_peer_test.cpp
)
# An entry that names no source of the tree is a stale one: say which.
foreach(src IN LISTS VT_UNITY_SKIP)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${src})
    message(FATAL_ERROR "VT_UNITY_SKIP (cmake/vt.cmake) names ${src}, which is not in the source tree: "
                        "remove the entry or correct its path")
  endif()
endforeach()

# vt_unity_skips(<target>): marks the target's sources that VT_UNITY_SKIP
# names.
function(vt_unity_skips target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src ${srcs})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel IN_LIST VT_UNITY_SKIP)
      set_source_files_properties(${abs} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# vt_finish_targets(): every library and program of the tree keeps the
# sources of VT_UNITY_SKIP out of its unity batches and reuses the one
# precompiled header of its kind. Called once, after every folder.
function(vt_finish_targets)
  if(VT_PCH)
    vt_make_pchs()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      vt_unity_skips(${t})
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        vt_test_code_sanitizers(${t})
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(no_pch ${t} DISABLE_PRECOMPILE_HEADERS)
      if(NOT VT_PCH OR no_pch OR t STREQUAL "vt_stamp" OR NOT srcs MATCHES "\\.(cpp|cc|cxx)(;|$)")
        continue()
      endif()
      if(libs MATCHES "GTest::")
        target_precompile_headers(${t} REUSE_FROM vt_test_pch)
      else()
        target_precompile_headers(${t} REUSE_FROM vt_lib_pch)
      endif()
      target_compile_options(${t} PRIVATE -pthread)
    endforeach()
  endwhile()
endfunction()

# vt_test_code_sanitizers(<target>): in a sanitizer build, the test programs'
# own sources are compiled without the sanitizers' checks. The undefined
# behaviour checks double the compile of a GoogleTest source (measured: 51 s
# against 26 s for one batch of the tool channel's tests), AddressSanitizer's
# take another two fifths of what is left (47 against 29 CPU seconds for
# the first batch of the change set's tests), and test sources are most of
# the build. What the tests drive, our libraries and programs, keeps every
# check; the test programs still link both runtimes, so the leak check and
# the reports on our code's memory errors stay. The test sources carry no debug information either (a
# tenth of their compile: 35 against 39 CPU seconds for the runtimes'
# heaviest batch): a failed expectation names its file and line itself, and
# a sanitizer report still names the test's functions. The test programs
# are linked at a fixed address, as the programs are (see vt_program): as
# position-independent executables they relocated some two million
# addresses at every start (55 MB of relocations in the exec guard's
# end-to-end program), and a test run starts them several hundred times.
function(vt_test_code_sanitizers target)
  if(VT_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=address,undefined -g0)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
endfunction()

# vt_make_pchs(): the two precompiled headers. Both are built with -pthread
# (which defines _REENTRANT): most targets get it from what they link, some
# not, and a precompiled header is only taken with the same macros. No macro
# of our own libraries here: a macro defined when a header is made must be
# defined wherever it is used (one defined only where it is used is fine).
function(vt_make_pchs)
  file(WRITE ${PROJECT_BINARY_DIR}/vt_pch.cpp "// The precompiled headers' own source; empty.\n")
  add_library(vt_lib_pch OBJECT ${PROJECT_BINARY_DIR}/vt_pch.cpp)
  target_link_libraries(vt_lib_pch PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(vt_lib_pch PRIVATE -pthread)
  vt_warnings(vt_lib_pch)
  target_precompile_headers(vt_lib_pch PRIVATE ${VT_PCH_STD_HEADERS} <nlohmann/json.hpp>)
  if(VT_TESTS)
    add_library(vt_test_pch OBJECT ${PROJECT_BINARY_DIR}/vt_pch.cpp)
    target_link_libraries(vt_test_pch PRIVATE GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)
    target_compile_options(vt_test_pch PRIVATE -pthread)
    vt_test_code_sanitizers(vt_test_pch)
    vt_warnings(vt_test_pch)
    target_precompile_headers(vt_test_pch PRIVATE ${VT_PCH_STD_HEADERS}
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  endif()
endfunction()
