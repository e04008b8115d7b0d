# The four firmware variants: <profile>-<board>. "3p" is the three-phase
# profile, "1p" the single-phase one; "tcxo"/"notcxo" the RF front end. Each
# is a defconfig in configs/; the settings themselves are in firmware/Kconfig.
set(VANTOREL_VARIANTS 3p-tcxo 3p-notcxo 1p-tcxo 1p-notcxo)

# Fragments merged over each variant's defconfig, in order (later ones win),
# as prj.conf overlays are: VANTOREL_CONFIG="a.conf;b.conf".
set(VANTOREL_CONFIG "" CACHE STRING "Configuration fragments over the variant's defconfig (;-separated)")

# kconfiglib is Debian's python3-kconfiglib, installed for the system's Python.
if(NOT VANTOREL_PYTHON)
  foreach(candidate /usr/bin/python3 python3)
    find_program(_py NAMES ${candidate} NO_CACHE)
    if(_py)
      execute_process(COMMAND ${_py} -c "import kconfiglib" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(VANTOREL_PYTHON ${_py} CACHE FILEPATH "Python with kconfiglib, for the configuration")
        break()
      endif()
    endif()
    unset(_py)
  endforeach()
  if(NOT VANTOREL_PYTHON)
    message(FATAL_ERROR "no Python with kconfiglib: apt-get install python3-kconfiglib")
  endif()
endif()

# Resolve the cache options into one variant name.
function(vantorel_selected_variant out)
  if(VANTOREL_PROFILE STREQUAL "three_phase")
    set(p 3p)
    set(default_board tcxo)
  elseif(VANTOREL_PROFILE STREQUAL "single_phase")
    set(p 1p)
    set(default_board no_tcxo)
  else()
    message(FATAL_ERROR "VANTOREL_PROFILE must be three_phase or single_phase, not '${VANTOREL_PROFILE}'")
  endif()
  set(b "${VANTOREL_BOARD}")
  if(b STREQUAL "")
    set(b ${default_board})
  endif()
  if(b STREQUAL "tcxo")
    set(b tcxo)
  elseif(b STREQUAL "no_tcxo")
    set(b notcxo)
  else()
    message(FATAL_ERROR "VANTOREL_BOARD must be tcxo or no_tcxo, not '${VANTOREL_BOARD}'")
  endif()
  set(${out} "${p}-${b}" PARENT_SCOPE)
endfunction()

# The configuration of one variant: its defconfig with VANTOREL_CONFIG over
# it, generated at configure time into the build tree (a value Kconfig
# refuses stops the configure step, naming the setting), and an interface
# library fw_config_<variant> that gives its header, autoconf.h, to whatever
# compiles firmware code.
function(vantorel_configure_variant variant)
  if(TARGET fw_config_${variant})
    return()
  endif()
  set(defconfig ${PROJECT_SOURCE_DIR}/configs/${variant}_defconfig)
  if(NOT EXISTS ${defconfig})
    message(FATAL_ERROR "unknown firmware variant '${variant}' (no ${defconfig})")
  endif()
  set(out ${CMAKE_BINARY_DIR}/kconfig/${variant})
  set(args configure --out ${out} --defconfig ${defconfig})
  set(deps ${defconfig})
  foreach(f ${VANTOREL_CONFIG})
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "VANTOREL_CONFIG: no such fragment: ${f}")
    endif()
    list(APPEND args --fragment ${f})
    list(APPEND deps ${f})
  endforeach()
  execute_process(COMMAND ${VANTOREL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/kconfig.py ${args}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${variant}: ${err}")
  endif()
  file(GLOB_RECURSE kconfigs ${PROJECT_SOURCE_DIR}/firmware/Kconfig*)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps} ${kconfigs}
                                                                  ${PROJECT_SOURCE_DIR}/cmake/kconfig.py)
  add_library(fw_config_${variant} INTERFACE)
  target_include_directories(fw_config_${variant} INTERFACE ${out})
endfunction()

# A target built from firmware code reads the variant's generated configuration.
function(vantorel_variant_definitions target variant)
  vantorel_configure_variant(${variant})
  target_link_libraries(${target} PRIVATE fw_config_${variant})
endfunction()
