# vantrel_find_library(<out-var> TARGET <imported-target> [PACKAGE <config-package>]
#                      [PKGCONFIG <module>] [HEADER <header> LIBRARY <names...>] [OPTIONAL]
#                      [PKGCONFIG_ON_LINUX])
# Finds a library through the CMake package it ships (vcpkg on Windows, Debian where the
# package has one) and sets <out-var> to the target to link. Without one, Linux asks
# pkg-config, and elsewhere the header and library are looked up by name (vcpkg installs
# some libraries without a package). OPTIONAL leaves <out-var> empty when nothing is found.
# PKGCONFIG_ON_LINUX skips the CMake package on Linux, for a Debian package whose CMake files
# are broken (libzip's name command-line tools that its -dev package does not install).
function(vantrel_find_library out)
  cmake_parse_arguments(L "OPTIONAL;PKGCONFIG_ON_LINUX" "TARGET;PACKAGE;PKGCONFIG;HEADER" "LIBRARY"
                        ${ARGN})
  set(linux_pkgconfig_only FALSE)
  if(L_PKGCONFIG_ON_LINUX AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(linux_pkgconfig_only TRUE)
  endif()
  if(NOT TARGET ${L_TARGET} AND L_PACKAGE AND NOT linux_pkgconfig_only)
    find_package(${L_PACKAGE} CONFIG QUIET)
  endif()
  if(TARGET ${L_TARGET})
    set(${out} ${L_TARGET} PARENT_SCOPE)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "vantrel_found_${L_TARGET}" prefix)
  if(TARGET PkgConfig::${prefix} OR TARGET ${prefix})  # found before, in another folder
    set(${out} $<IF:$<TARGET_EXISTS:${prefix}>,${prefix},PkgConfig::${prefix}> PARENT_SCOPE)
    return()
  endif()
  if(L_PKGCONFIG AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${L_PKGCONFIG})
    if(${prefix}_FOUND)
      set(${out} PkgConfig::${prefix} PARENT_SCOPE)
      return()
    endif()
  elseif(L_HEADER)
    find_path(${prefix}_INCLUDE_DIR ${L_HEADER})
    if(L_LIBRARY)
      find_library(${prefix}_LIBRARY NAMES ${L_LIBRARY})
    endif()
    if(${prefix}_INCLUDE_DIR AND (${prefix}_LIBRARY OR NOT L_LIBRARY))
      if(L_LIBRARY)
        add_library(${prefix} UNKNOWN IMPORTED GLOBAL)
        set_target_properties(${prefix} PROPERTIES IMPORTED_LOCATION ${${prefix}_LIBRARY})
      else()
        add_library(${prefix} INTERFACE IMPORTED GLOBAL)  # header-only
      endif()
      set_target_properties(${prefix} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${${prefix}_INCLUDE_DIR})
      set(${out} ${prefix} PARENT_SCOPE)
      return()
    endif()
  endif()
  if(NOT L_OPTIONAL)
    message(FATAL_ERROR "${L_TARGET} not found (package ${L_PACKAGE}, pkg-config ${L_PKGCONFIG})")
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()
