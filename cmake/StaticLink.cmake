# Fully static link of the shipped executable (TARNWICK_STATIC).
#
# Included at the end of the top-level CMakeLists.txt, when every target exists; it changes
# only what the `tarnwick` executable is linked with:
# - Botan: the imported target from pkg-config carries the shared link line (this CMake's
#   FindPkgConfig does not act on PKG_CONFIG_USE_STATIC_LIBS), so it is rebuilt from
#   `pkg-config --static` with the static archive of every library named there.
# - fmt: Debian ships no libfmt.a, so fmt is compiled header-only wherever it is used.
# - the executable links with -static: no interpreter, no shared libraries.
if(NOT TARNWICK_STATIC)
  return()
endif()

# Botan first, then what it depends on, as `pkg-config --static --libs` orders them. A library
# that has no static archive (-ltspi, used only by Botan's TPM module) is left out: if anything
# linked really needed it, the link fails with undefined references rather than at run time.
set(_tarnwick_static_dirs)
set(_tarnwick_static_libs)
foreach(_flag IN LISTS BOTAN_STATIC_LDFLAGS)
  if(_flag MATCHES "^-L(.+)")
    list(APPEND _tarnwick_static_dirs "${CMAKE_MATCH_1}")
  elseif(_flag MATCHES "^-l(.+)")
    set(_name "${CMAKE_MATCH_1}")
    find_library(TARNWICK_STATIC_LIB_${_name} NAMES lib${_name}.a HINTS ${_tarnwick_static_dirs})
    if(TARNWICK_STATIC_LIB_${_name})
      list(APPEND _tarnwick_static_libs "${TARNWICK_STATIC_LIB_${_name}}")
    else()
      message(STATUS "Static link: no lib${_name}.a, -l${_name} left out")
    endif()
  endif()
endforeach()
if(NOT TARNWICK_STATIC_LIB_botan-2)
  message(FATAL_ERROR "Static link: libbotan-2.a not found (libbotan-2-dev)")
endif()
set_property(TARGET PkgConfig::BOTAN PROPERTY INTERFACE_LINK_LIBRARIES "${_tarnwick_static_libs}")
set_property(TARGET PkgConfig::BOTAN PROPERTY INTERFACE_LINK_OPTIONS "${BOTAN_STATIC_LDFLAGS_OTHER}")

# Every target of the tree that names fmt::fmt (directly, or as $<LINK_ONLY:fmt::fmt> in the
# link interface of a static library) gets fmt::fmt-header-only instead, so no translation unit
# refers to libfmt.so.
function(_tarnwick_collect_targets dir out)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _tarnwick_collect_targets("${_sub}" _sub_targets)
    list(APPEND _targets ${_sub_targets})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

if(TARGET fmt::fmt-header-only)
  _tarnwick_collect_targets("${CMAKE_SOURCE_DIR}" _tarnwick_all_targets)
  foreach(_target IN LISTS _tarnwick_all_targets)
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_property(_set TARGET ${_target} PROPERTY ${_prop} SET)
      if(NOT _set)
        continue()
      endif()
      get_property(_value TARGET ${_target} PROPERTY ${_prop})
      string(REGEX REPLACE "fmt::fmt(;|>|$)" "fmt::fmt-header-only\\1" _new "${_value}")
      if(NOT _new STREQUAL _value)
        set_property(TARGET ${_target} PROPERTY ${_prop} "${_new}")
      endif()
    endforeach()
  endforeach()
endif()

if(TARGET tarnwick)
  target_link_options(tarnwick PRIVATE -static)
endif()
