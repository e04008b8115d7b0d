# The version every program prints (--version): `git describe` of the
# checkout (a tag, or the commit, "-dirty" with uncommitted changes), or, in a
# tree that is not a checkout (a tarball), VANTOREL_VERSION_FALLBACK.
#
# Included from the top CMakeLists.txt it adds the library vantorel_version,
# whose one object defines sim::version (declared in sim/util/version.h).
# Run as a script (cmake -P) it writes that object's source, and only when
# the text changes: the description is taken again at every build, but a
# build whose description did not change recompiles nothing, and a new
# commit recompiles that one object. (As a header's macro the description
# reached every object that includes the options' header, so a compiler
# cache warmed at an earlier commit missed about seventy of them.)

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
  # A tag's name may hold a quote, the fallback anything.
  string(REPLACE "\\" "\\\\" version "${version}")
  string(REPLACE "\"" "\\\"" version "${version}")
  set(text "// Written by cmake/version.cmake at build time; not in the repository.
#include \"sim/util/version.h\"

namespace sim {

const char version[] = \"${version}\";

}  // namespace sim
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
    -DOUT=${VANTOREL_VERSION_DIR}/vantorel_version.cpp -P ${CMAKE_CURRENT_LIST_FILE})
# Written now as well, so editors and compile_commands.json find it before
# the first build.
file(MAKE_DIRECTORY ${VANTOREL_VERSION_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} ${VANTOREL_VERSION_ARGS})
add_custom_target(vantorel_version_source
  COMMAND ${CMAKE_COMMAND} ${VANTOREL_VERSION_ARGS}
  BYPRODUCTS ${VANTOREL_VERSION_DIR}/vantorel_version.cpp
  COMMENT "Checking the version (git describe)" VERBATIM)
add_library(vantorel_version STATIC ${VANTOREL_VERSION_DIR}/vantorel_version.cpp)
target_include_directories(vantorel_version PRIVATE ${PROJECT_SOURCE_DIR}/sim/include)
# It ends up inside the simulator's shared objects too.
set_target_properties(vantorel_version PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_dependencies(vantorel_version vantorel_version_source)
