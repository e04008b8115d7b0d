# The version every program prints (--version): `git describe` of the
# checkout (a tag, or the commit, "-dirty" with uncommitted changes), or, in a
# tree that is not a checkout (a tarball), VANTOREL_VERSION_FALLBACK.
#
# Included from the top CMakeLists.txt it adds the target vantorel_version,
# whose include folder holds vantorel_version.h. Run as a script
# (cmake -P) it writes that header, and only when the text changes: the
# description is taken again at every build, but a build whose description
# did not change recompiles nothing.

if(CMAKE_SCRIPT_MODE_FILE)
  set(version "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
                    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE version
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(version "")
    endif()
  endif()
  if(version STREQUAL "")
    set(version "${FALLBACK}")
  endif()
  set(text "// Written by cmake/version.cmake at build time; not in the repository.
#pragma once
#define VANTOREL_VERSION \"${version}\"
")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

set(VANTOREL_VERSION_FALLBACK "${PROJECT_VERSION} (not a git checkout)"
    CACHE STRING "The version a tree that is not a git checkout prints")
set(VANTOREL_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(VANTOREL_VERSION_ARGS -DSOURCE_DIR=${PROJECT_SOURCE_DIR} "-DFALLBACK=${VANTOREL_VERSION_FALLBACK}"
    -DOUT=${VANTOREL_VERSION_DIR}/vantorel_version.h -P ${CMAKE_CURRENT_LIST_FILE})
# Written now as well, so editors and compile_commands.json find it before
# the first build.
file(MAKE_DIRECTORY ${VANTOREL_VERSION_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} ${VANTOREL_VERSION_ARGS})
add_custom_target(vantorel_version_header
  COMMAND ${CMAKE_COMMAND} ${VANTOREL_VERSION_ARGS}
  BYPRODUCTS ${VANTOREL_VERSION_DIR}/vantorel_version.h
  COMMENT "Checking the version (git describe)" VERBATIM)
add_library(vantorel_version INTERFACE)
target_include_directories(vantorel_version INTERFACE ${VANTOREL_VERSION_DIR})
add_dependencies(vantorel_version vantorel_version_header)
