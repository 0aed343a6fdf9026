# Writes build_stamp.cpp: version, UTC build time (YYYYMMDDhhmm) and the first
# 12 hex digits of the commit ("unknown" outside a checkout). The file is only
# rewritten when its text changes, so an unchanged minute relinks nothing.
string(TIMESTAMP build "%Y%m%d%H%M" UTC)
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 commit)
  endif()
endif()
set(text "#include \"base/build_info.h\"\nnamespace base {\nconst BuildStamps& Stamps() {\n  static const BuildStamps s{\"${VERSION}\", \"${build}\", \"${commit}\"};\n  return s;\n}\n}  // namespace base\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
